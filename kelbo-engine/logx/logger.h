// The daemon's one logging interface: a function value of a level and a finished text.
// A default-constructed Logger is the null logger: every operation accepts it, drops the
// text and formats nothing, so components may log freely when no sink is set.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelbo::logx {

using Level = int;
inline constexpr Level kDebug = 0;
inline constexpr Level kInfo = 1;
inline constexpr Level kWarn = 2;
inline constexpr Level kError = 3;

// "debug", "info", "warn", "error"; "?" for any other value.
std::string_view LevelText(Level level);

class Logger {
 public:
  using Sink = std::function<void(Level, const std::string&)>;

  Logger() = default;
  // A logger over `sink`; an empty sink gives the null logger.
  explicit Logger(Sink sink);

  bool IsNull() const { return sink_ == nullptr; }
  explicit operator bool() const { return !IsNull(); }

  // Hands a finished text to the sink.
  void Log(Level level, const std::string& text) const {
    if (sink_) (*sink_)(level, text);
  }

  // A logger that writes prefix + ": " before every text; the null logger stays null.
  Logger With(std::string_view prefix) const;

  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Emit(kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Emit(kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Emit(kWarn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Emit(kError, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void Emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!sink_) return;  // the null logger costs no formatting
    (*sink_)(level, fmt::format(f, std::forward<Args>(args)...));
  }

  // Shared so that copies of a Logger reach the same sink.
  std::shared_ptr<const Sink> sink_;
};

// The text unchanged when it is at most 10 bytes long, else its first 10 bytes and "…".
std::string Short(std::string_view text);

// The quoted form of a text for log lines and error details: double quotes around it,
// with quotes, backslashes, control characters and invalid UTF-8 escaped, so that outside
// text can neither break a line nor hide what it holds.
std::string Quote(std::string_view text);

}  // namespace kelbo::logx
