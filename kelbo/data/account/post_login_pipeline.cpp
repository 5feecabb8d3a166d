/*
 * Records a new login in the preferences, analytics and the log, and hands login results to the
 * reminder service. The work around a login is started but not waited for, so slow storage or a
 * slow report cannot hold up the login screen.
 */
#include "kelbo/data/account/post_login_pipeline.h"

#include <fmt/format.h>

#include <utility>

#include "kelbo-engine/base/text.h"
#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app {

PostLoginPipeline::PostLoginPipeline(std::shared_ptr<LoginReminderService> reminders,
                                     std::shared_ptr<PreferencesDataSource> prefs,
                                     std::shared_ptr<AnalyticsService> analytics)
    : reminders_(std::move(reminders)),
      prefs_(std::move(prefs)),
      analytics_(std::move(analytics)) {}

toolkit::Future<void> PostLoginPipeline::detachPreviousIdentity() {
  analytics_->clearUser();
  return toolkit::makeReadyFuture();
}

toolkit::Future<void> PostLoginPipeline::completeLogin(AuthResult result, bool autoLogin) {
  toolkit::unawaited(prefs_->setUserId(result.uid));
  // An empty email leaves the stored address as it was.
  if (!result.email.empty()) toolkit::unawaited(prefs_->setEmail(result.email));
  // The identity is set before the event below, so that LogIn_Success is counted for the new user.
  analytics_->identify(result.uid);
  core::CrashLog::write(fmt::format("PostLoginPipeline (auto={}): uid={} email={}",
                                    autoLogin ? "true" : "false", base::StripControl(result.uid),
                                    base::StripControl(result.email)));
  toolkit::unawaited(analytics_->logEvent("LogIn_Success"));
  if (!result.email.empty()) toolkit::unawaited(reminders_->reportSuccess(result.email));
  return toolkit::makeReadyFuture();
}

toolkit::Future<void> PostLoginPipeline::reportFailedAttempt(std::string email) {
  // The reminder's own future is handed back, so here the caller can wait for the report.
  return reminders_->reportFailure(std::move(email));
}

}  // namespace kelbo::app
