// The application's one desktop notification (the tunnel dropped while the kill switch is on),
// posted through the freedesktop notification service on the session bus. A permission is
// always granted on this platform. Nothing here throws to its caller: failures are logged.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/gobject_ptr.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class NotificationService : public std::enable_shared_from_this<NotificationService> {
 public:
  static constexpr int kKillSwitchNotificationId = 1001;
  static constexpr std::string_view kKillSwitchPayload = "kill_switch_drop";
  static constexpr std::string_view kDefaultActionName = "Open";

  // `bus`: where the notification server is asked for (the session bus in the application).
  explicit NotificationService(GBusType bus = G_BUS_TYPE_SESSION);
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Runs once per process: the flag is set before the attempt, so a failure is not retried
  // (show() still tries to reach the server on its own).
  toolkit::Future<void> init();
  bool initialised() const { return initialised_; }

  // Posts the kill-switch notification (id 1001); posting again replaces the earlier one.
  toolkit::Future<void> show(std::string title, std::string body);
  toolkit::Future<bool> hasPermission();
  // Granted on this platform; each grant fires onPermissionGranted().
  toolkit::Future<bool> requestPermission();
  toolkit::Future<void> openSystemSettings();
  // The payload of a tap that started the application: never known on this platform.
  toolkit::Future<std::optional<std::string>> takeLaunchPayload();

  // The payload of every tapped notification (none when the tapped one carried none).
  toolkit::Stream<std::optional<std::string>> onNotificationTap() const { return taps_.stream(); }
  // One event (true) per granted permission request.
  toolkit::Stream<bool> onPermissionGranted() const { return grants_.stream(); }

 private:
  toolkit::Future<void> connect();
  void subscribeActions();
  void onActionInvoked(std::uint32_t serverId, const std::string& actionKey);

  GBusType busType_;
  bool initialised_ = false;
  toolkit::GObjectPtr<GDBusConnection> bus_;
  unsigned actionSubscription_ = 0;
  // The server's id of our notification 1001, so that the next post replaces it.
  std::uint32_t serverId_ = 0;
  toolkit::StreamController<std::optional<std::string>> taps_;
  toolkit::StreamController<bool> grants_;
};

}  // namespace kelbo::app
