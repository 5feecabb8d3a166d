/*
 * Answers for a platform without attestation: both calls write a log line and return a finished
 * future, so a caller has nothing to wait for.
 */
#include "kelbo/data/auth/app_check_service.h"

#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app {

toolkit::Future<void> AppCheckService::init() {
  core::CrashLog::write(
      "AppCheck: skipped — no linux implementation, calls will carry no attestation token");
  return toolkit::makeReadyFuture();
}

toolkit::Future<std::optional<std::string>> AppCheckService::token() {
  core::CrashLog::write("AppCheck: token requested before activate() — sending none");
  return toolkit::Future<std::optional<std::string>>::fromValue(std::nullopt);
}

}  // namespace kelbo::app
