// App attestation. This platform has none: calls go out without an attestation token.
#pragma once

#include <optional>
#include <string>

#include "kelbo/toolkit/future.h"

namespace kelbo::app {

class AppCheckService {
 public:
  virtual ~AppCheckService() = default;
  virtual toolkit::Future<void> init();
  // Always none here.
  virtual toolkit::Future<std::optional<std::string>> token();
};

}  // namespace kelbo::app
