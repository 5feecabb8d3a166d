// What the start-up needs of the once-per-start update check: run it, then whether this build
// is withdrawn and which version is the newest. The update service is registered in getIt
// under this interface as well.
#pragma once

#include <string>

#include "kelbo/toolkit/future.h"

namespace kelbo::app {

class StartupUpdateCheck {
 public:
  virtual ~StartupUpdateCheck() = default;
  // Never fails; a manifest that cannot be had lets the build run.
  virtual toolkit::Future<void> check() = 0;
  // False until a check has found this build withdrawn.
  virtual bool required() const = 0;
  virtual std::string latestVersion() const = 0;
};

}  // namespace kelbo::app
