// Errors are values: a text that begins with its component ("hub: ", "catalog: ") and,
// optionally, typed details that callers can look for, like a chain of wrapped errors.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelbo::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error that carries `detail`, found later with As<D>().
  template <class D>
  static Error With(D detail, std::string message) {
    Error e(std::move(message));
    e.details_.push_back(std::make_shared<const std::any>(std::move(detail)));
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // Prefix + ": " + this text, keeping the details (the wrapped error stays findable).
  Error Wrap(const std::string& prefix) const {
    Error e(*this);
    e.message_ = prefix + ": " + message_;
    return e;
  }
  // Same details, another text.
  Error Retext(std::string message) const {
    Error e(*this);
    e.message_ = std::move(message);
    return e;
  }
  template <class D>
  Error Attach(D detail) const {
    Error e(*this);
    e.details_.push_back(std::make_shared<const std::any>(std::move(detail)));
    return e;
  }

  // The innermost-first search for a detail of type D; nullptr when absent.
  template <class D>
  const D* As() const {
    for (auto it = details_.rbegin(); it != details_.rend(); ++it) {
      if (const D* d = std::any_cast<D>(it->get())) return d;
    }
    return nullptr;
  }
  template <class D>
  bool Is() const {
    return As<D>() != nullptr;
  }

 private:
  std::string message_;
  std::vector<std::shared_ptr<const std::any>> details_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kelbo::base
