/*
 * Records that the user was asked about notifications and leaves the question itself to the
 * notification service; nothing here registers for or receives remote messages.
 */
#include "kelbo/core/services/push_service.h"

#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app {

using toolkit::Future;

PushService::PushService(std::shared_ptr<PreferencesDataSource> prefs,
                         std::shared_ptr<NotificationService> notifications)
    : prefs_(std::move(prefs)), notifications_(std::move(notifications)) {}

Future<void> PushService::init() {
  if (initialised_) co_return;
  // Set on the first call and not cleared, so later calls return above without logging again.
  initialised_ = true;
  core::CrashLog::write(
      "Push: skipped — no linux implementation (email campaigns still reach this platform)");
}

Future<void> PushService::ensureToken() { co_return; }

Future<bool> PushService::requestPermission() {
  // Recorded before the question, so that an interrupted prompt is not shown again.
  co_await prefs_->setNotificationsAsked();
  const bool granted = co_await notifications_->requestPermission();
  core::CrashLog::write(std::string("Push: permission prompt → granted=") +
                        (granted ? "true" : "false"));
  co_return granted;
}

Future<void> PushService::declinePermissionPrompt() {
  core::CrashLog::write("Push: permission ask declined before the OS prompt");
  // The same flag requestPermission() sets, so a refusal counts as having asked; the notification
  // service is not involved.
  co_await prefs_->setNotificationsAsked();
}

}  // namespace kelbo::app
