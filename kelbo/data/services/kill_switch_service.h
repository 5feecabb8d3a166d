// The application's side of the kill switch. The block itself is the daemon's: the wish rides
// in every connect request. Here the connection state and the network underneath are watched
// to tell an unexpected drop from a failed attempt, a disconnect the user asked for and a
// network handover, and one desktop notification is shown per drop when the kill switch and
// drop notifications are on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

// The daemon's answers about its block, through the tunnel client. Nothing on this platform
// configures a system-level block from the application.
class KillSwitchPlatform {
 public:
  // Whether the daemon answers its kill-switch status; false on error.
  toolkit::Future<bool> systemBlockAvailable();
  // Whether the daemon reports its block installed; false on error.
  toolkit::Future<bool> systemBlockArmed();
  // Error text or none.
  toolkit::Future<std::optional<std::string>> disarmSystemBlock();
  toolkit::Future<std::optional<std::string>> takeNotificationPayload();
};

class KillSwitchService {
 public:
  static constexpr toolkit::Duration kGraceWindow = std::chrono::seconds(6);

  // `autoConnectArmed` answers AutoConnectService's armed flag.
  KillSwitchService(std::shared_ptr<PreferencesDataSource> prefs,
                    std::shared_ptr<VpnRepository> repository,
                    std::shared_ptr<NotificationService> notifications,
                    std::shared_ptr<KillSwitchPlatform> platform,
                    std::shared_ptr<ConnectivityService> connectivity,
                    std::function<bool()> autoConnectArmed);

  // Seeds from the repository's last state and subscribes; a second call re-seeds only.
  void start();
  // Before every disconnect the application asks for (a reconnect's included).
  toolkit::Future<void> beforeUserDisconnect();
  toolkit::Future<void> logDropPushLaunch();
  toolkit::Future<bool> systemBlockAvailable();
  toolkit::Future<bool> systemBlockArmed();
  // No-op here: the wish rides on the next dial. Answers none (no error).
  toolkit::Future<std::optional<std::string>> syncOsState(bool enabled);

  bool established() const { return established_; }
  bool dropReported() const { return dropReported_; }
  bool userInitiated() const { return userInitiated_; }

 private:
  void onState(VpnConnectionState state);
  void onNetwork(bool present);
  void cancelGraceAsNetworkReturn();
  toolkit::Future<void> graceExpired();
  void handleDrop(const std::string& reason, bool terminal);
  void sendDropNotice();

  std::shared_ptr<PreferencesDataSource> prefs_;
  std::shared_ptr<VpnRepository> repository_;
  std::shared_ptr<NotificationService> notifications_;
  std::shared_ptr<KillSwitchPlatform> platform_;
  std::shared_ptr<ConnectivityService> connectivity_;
  std::function<bool()> autoConnectArmed_;

  toolkit::StreamSubscription stateSubscription_;
  toolkit::StreamSubscription networkSubscription_;
  toolkit::Timer graceTimer_;
  VpnConnectionState last_ = VpnConnectionState::disconnected;
  bool established_ = false;
  bool dropReported_ = false;
  bool userInitiated_ = false;
  // Lets callbacks that outlive the service (the grace re-check) notice that it is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelbo::app
