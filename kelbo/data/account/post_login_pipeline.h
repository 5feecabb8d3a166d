// What the login screen does around every sign-in: forget the previous analytics identity
// before it, record the new identity after it, and report refused attempts.
#pragma once

#include <memory>
#include <string>

#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/data/auth/login_reminder_service.h"
#include "kelbo/domain/auth/auth_models.h"

namespace kelbo::app {

class PostLoginPipeline {
 public:
  PostLoginPipeline(std::shared_ptr<LoginReminderService> reminders,
                    std::shared_ptr<PreferencesDataSource> prefs,
                    std::shared_ptr<AnalyticsService> analytics);

  toolkit::Future<void> detachPreviousIdentity();
  // Completes once the analytics identity is set; the preference writes, the event and the
  // success report finish after it.
  toolkit::Future<void> completeLogin(AuthResult result, bool autoLogin);
  toolkit::Future<void> reportFailedAttempt(std::string email);

 private:
  std::shared_ptr<LoginReminderService> reminders_;
  std::shared_ptr<PreferencesDataSource> prefs_;
  std::shared_ptr<AnalyticsService> analytics_;
};

}  // namespace kelbo::app
