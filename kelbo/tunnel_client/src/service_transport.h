// The one error of the socket transport: the daemon could not be reached, closed the
// connection without answering, or did not answer in time.
#pragma once

#include <stdexcept>
#include <string>

namespace kelbo::tunnel_client {

class ServiceUnreachable : public std::runtime_error {
 public:
  static constexpr const char* kClosed = "the service closed the socket";
  static constexpr const char* kNoAnswer = "no answer in time";

  explicit ServiceUnreachable(std::string reason)
      : std::runtime_error("ServiceUnreachable(" + reason + ")"), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace kelbo::tunnel_client
