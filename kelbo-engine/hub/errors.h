// The API client's errors. Each is a base::Error whose text begins "hub: " and which carries
// one of these details, found with err.As<APIError>() and the like.
#pragma once

#include <chrono>
#include <string>

#include "kelbo-engine/base/error.h"

namespace kelbo::hub {

// A refusal by the service.
struct APIError {
  int status = 0;
  std::string code;    // the answer's "error", or "HTTP_" and the status
  std::string detail;  // the answer's "detail"
  std::chrono::seconds retry_after{0};
  // "hub: HTTP %d %s: %s"
  std::string Text() const;
  base::Error ToError() const;
};

// The service could not be reached at any address; `err` is the last failure.
struct TransportError {
  base::Error err;
  std::string Text() const;  // "hub: unreachable: %v"
  base::Error ToError() const;
};

// The device clock is outside the service's window.
struct ClockSkewError {
  std::chrono::nanoseconds skew{0};
  std::string Text() const;  // "hub: device clock is %ds off the server"
  base::Error ToError() const;
};

inline constexpr char kErrNoTenantKey[] = "hub: no tenant key in this build";
inline constexpr char kErrNotRegistered[] = "hub: device is not registered";

}  // namespace kelbo::hub
