// The clean sign-out that settings runs when the user logs out or deletes all data: tunnel
// down, access grant released, identities cleared. Each step runs after the one before.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

class AccountSessionService {
 public:
  // The two tunnel-side services it asks, as the operations it uses of them.
  struct TunnelGuards {
    // AutoConnectService::disarm: auto-connect must not bring the tunnel back.
    std::function<void()> disarmAutoConnect;
    // KillSwitchService::beforeUserDisconnect: the coming loss is the user's, not a drop.
    std::function<toolkit::Future<void>()> beforeUserDisconnect;
  };

  AccountSessionService(std::shared_ptr<AuthRepository> auth, std::shared_ptr<VpnRepository> vpn,
                        TunnelGuards guards, std::shared_ptr<AnalyticsService> analytics);

  // From the services themselves.
  template <class KillSwitch, class AutoConnect>
  AccountSessionService(std::shared_ptr<AuthRepository> auth, std::shared_ptr<VpnRepository> vpn,
                        std::shared_ptr<KillSwitch> killSwitch,
                        std::shared_ptr<AutoConnect> autoConnect,
                        std::shared_ptr<AnalyticsService> analytics)
      : AccountSessionService(
            std::move(auth), std::move(vpn),
            TunnelGuards{[autoConnect] { autoConnect->disarm(); },
                         [killSwitch] { return killSwitch->beforeUserDisconnect(); }},
            std::move(analytics)) {}

  // `tag` names the caller's action in the log ("logOut", "deleteAllData"). Never fails.
  toolkit::Future<void> disconnectAndSignOut(std::string tag);

 private:
  std::shared_ptr<AuthRepository> auth_;
  std::shared_ptr<VpnRepository> vpn_;
  TunnelGuards guards_;
  std::shared_ptr<AnalyticsService> analytics_;
};

}  // namespace kelbo::app
