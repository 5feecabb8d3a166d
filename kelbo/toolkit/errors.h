// The runtime's own failures. Their texts are what log lines show after "failed: ".
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace kelbo::toolkit {

using Duration = std::chrono::microseconds;

// A wait that was capped and ran over. The work it waited for may still be running.
class TimeoutException : public std::runtime_error {
 public:
  explicit TimeoutException(Duration after, const std::string& message = "Future not completed");
  Duration after() const { return after_; }
  const std::string& message() const { return message_; }

 private:
  Duration after_;
  std::string message_;
};

// Work stopped through its cancel token.
class CancelledException : public std::runtime_error {
 public:
  explicit CancelledException(const std::string& reason = "");
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Every completer of a future was dropped before one completed it.
class BrokenPromise : public std::logic_error {
 public:
  BrokenPromise() : std::logic_error("BrokenPromise: the future was abandoned by its producer") {}
};

// An operation made in a state that does not allow it (emit after close, reading a pending
// future).
class StateError : public std::logic_error {
 public:
  explicit StateError(const std::string& message) : std::logic_error("Bad state: " + message) {}
};

}  // namespace kelbo::toolkit
