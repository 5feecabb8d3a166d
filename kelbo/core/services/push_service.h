// Remote push messages, which this platform does not receive: only the bookkeeping of the
// notification permission prompt is real.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

class PushService {
 public:
  PushService(std::shared_ptr<PreferencesDataSource> prefs,
              std::shared_ptr<NotificationService> notifications);

  // Logs on its first call only; no push message is ever received here.
  toolkit::Future<void> init();
  // No push transport, so no token to ask for.
  toolkit::Future<void> ensureToken();
  // Records that the prompt was shown, then asks the notification service.
  toolkit::Future<bool> requestPermission();
  // The user said no before the system prompt: recorded so that it is not asked again.
  toolkit::Future<void> declinePermissionPrompt();

  bool initialised() const { return initialised_; }
  // Never set on this platform.
  const std::optional<std::string>& token() const { return token_; }

 private:
  std::shared_ptr<PreferencesDataSource> prefs_;
  std::shared_ptr<NotificationService> notifications_;
  bool initialised_ = false;
  std::optional<std::string> token_;
};

}  // namespace kelbo::app
