#include "kelbo/core/logger/crash_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "kelbo-engine/base/files.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/platform.h"

namespace kelbo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr toolkit::Duration kBeforeShareCap = 20s;
constexpr const char* kNativeSuffix = "_native";

struct LogState {
  bool initialised = false;
  std::optional<fs::path> file;
  std::vector<std::string> pending;
  std::vector<std::string> extras;
  std::vector<std::function<toolkit::Future<void>()>> hooks;
};

LogState& state() {
  static LogState s;
  return s;
}

// Opens a file of ours: never through a symbolic link, only a regular file owned by this user
// (the temporary directory is shared with every other user of the machine).
class OwnFile {
 public:
  OwnFile(const fs::path& path, int flags) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if ((flags & O_WRONLY) && (st.st_mode & 077)) ::fchmod(fd_, 0600);
  }
  ~OwnFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

bool appendToFile(const fs::path& path, std::string_view data) {
  OwnFile f(path, O_WRONLY | O_APPEND | O_CREAT);
  if (f.fd() < 0) return false;
  while (!data.empty()) {
    const ssize_t n = ::write(f.fd(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> readOwnFile(const fs::path& path) {
  OwnFile f(path, O_RDONLY);
  if (f.fd() < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Length in bytes of the UTF-8 character at `i`; a malformed byte counts as a character of
// its own, so one damaged byte cannot stop the log from ever being trimmed again.
std::size_t charLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// The byte offset where the last `keep` characters begin; none when there are fewer.
std::optional<std::size_t> tailStart(std::string_view s, std::size_t keep) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < s.size(); i += charLength(s, i)) ++total;
  if (total < keep) return std::nullopt;
  std::size_t skip = total - keep;
  std::size_t i = 0;
  while (skip-- > 0) i += charLength(s, i);
  return i;
}

void adoptTemporaryLog(const fs::path& logPath) {
  const fs::path leftover = toolkit::temporaryDir() / CrashLog::kFileName;
  std::error_code ec;
  if (fs::equivalent(leftover, logPath, ec) || leftover == logPath) return;
  if (!fs::exists(fs::symlink_status(leftover, ec))) return;
  auto text = readOwnFile(leftover);
  if (!text) return;
  if (!text->empty() && !appendToFile(logPath, *text)) return;
  fs::remove(leftover, ec);
}

void trimIfLarge(const fs::path& logPath) {
  std::error_code ec;
  const auto size = fs::file_size(logPath, ec);
  if (ec || size <= CrashLog::kTrimAboveBytes) return;
  auto text = readOwnFile(logPath);
  if (!text) return;
  auto start = tailStart(*text, CrashLog::kKeepCharacters);
  if (!start) return;
  (void)base::WriteFileAtomic(logPath, std::string_view(*text).substr(*start), 0600);
}

// Steps 2 to 7 of start-up; any failure before the banner is written leaves the log buffering.
void openLog() {
  auto& s = state();
  const auto dataDir = toolkit::applicationDataDir();
  const fs::path dir = dataDir ? *dataDir : toolkit::temporaryDir();
  toolkit::ensurePrivateDir(dir);
  const fs::path logPath = dir / CrashLog::kFileName;
  try {
    adoptTemporaryLog(logPath);
  } catch (...) {
    // The log reports its own failures nowhere else: a temporary log that cannot be adopted
    // stays where it was, and this session writes to the new file.
  }
  try {
    trimIfLarge(logPath);
  } catch (...) {
    // An untrimmed log is only longer; the next start trims it again.
  }
  if (!appendToFile(logPath, "=== Kelbo session start " + CrashLog::timestamp() + " ===\n")) return;
  s.file = logPath;
  if (!s.pending.empty()) {
    std::string joined;
    for (const auto& line : s.pending) joined += line;
    s.pending.clear();
    appendToFile(logPath, joined);
  }
}

std::string errorLine(const char* prefix, std::exception_ptr e) {
  return std::string(prefix) + toolkit::describeError(e) + "\n" + toolkit::errorTypeName(e);
}

}  // namespace

std::string CrashLog::timestamp() {
  const auto now = toolkit::AppClock::current()->now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  const int frac = static_cast<int>(micros % 1000000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac / 1000);
  if (frac % 1000 != 0) out += fmt::format("{:03}", frac % 1000);
  return out;
}

void CrashLog::write(std::string_view message) {
  try {
    auto& s = state();
    std::string line = timestamp() + "  " + std::string(message) + "\n";
    if (s.file) {
      appendToFile(*s.file, line);
    } else if (s.pending.size() < kMaxPendingLines) {
      s.pending.push_back(std::move(line));
    }
  } catch (...) {
    // The log is the error path itself: a line it cannot write has nowhere else to go, and
    // its caller must not fail for it.
  }
}

toolkit::Future<void> CrashLog::init() {
  auto& s = state();
  if (s.initialised) co_return;
  s.initialised = true;
  try {
    openLog();
  } catch (...) {
    // Without a file the log keeps its lines in memory (bounded) and start-up goes on.
  }
  captureUncaughtErrors(false);
}

std::optional<std::string> CrashLog::path() {
  const auto& f = state().file;
  return f ? std::optional<std::string>(f->string()) : std::nullopt;
}

std::optional<std::string> CrashLog::nativePath() {
  const auto& f = state().file;
  if (!f) return std::nullopt;
  const fs::path name = f->filename();
  const std::string ext = name.extension().string();
  return (f->parent_path() / (name.stem().string() + kNativeSuffix + ext)).string();
}

std::vector<std::string> CrashLog::paths() {
  std::vector<std::string> out;
  auto& s = state();
  if (!s.file) return out;
  out.push_back(s.file->string());
  std::error_code ec;
  if (auto native = nativePath(); native && fs::exists(*native, ec)) out.push_back(*native);
  for (const auto& extra : s.extras) {
    if (fs::exists(extra, ec)) out.push_back(extra);
  }
  return out;
}

std::int64_t CrashLog::sizeBytes() {
  const auto& f = state().file;
  if (!f) return 0;
  struct stat st {};
  if (::stat(f->c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

void CrashLog::attachExtraLog(std::string path) {
  auto& extras = state().extras;
  if (std::find(extras.begin(), extras.end(), path) == extras.end()) {
    extras.push_back(std::move(path));
  }
}

void CrashLog::addBeforeShare(std::function<toolkit::Future<void>()> hook) {
  state().hooks.push_back(std::move(hook));
}

toolkit::Future<void> CrashLog::refreshBeforeShare() {
  const auto hooks = state().hooks;
  for (const auto& hook : hooks) {
    std::exception_ptr failure;
    try {
      co_await toolkit::withTimeout(hook(), kBeforeShareCap);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      write("T4R-176: a log refresh before sharing failed: " + toolkit::describeError(failure));
    }
  }
}

void CrashLog::captureUncaughtErrors(bool reportAsHandled) {
  toolkit::setUncaughtErrorHandler([reportAsHandled](std::exception_ptr e) {
    write(errorLine("Uncaught: ", e));
    return reportAsHandled;
  });
  toolkit::setFrameworkErrorHandler([](std::exception_ptr e) { write(errorLine("UiError: ", e)); });
}

void CrashLog::resetForTesting() {
  state() = LogState{};
  toolkit::setUncaughtErrorHandler({});
  toolkit::setFrameworkErrorHandler({});
}

}  // namespace kelbo::core
