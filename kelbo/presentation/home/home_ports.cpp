// The home holder's ports bound to the application's services.
#include <utility>

#include "kelbo/core/links/share_service.h"
#include "kelbo/core/update/update_service.h"
#include "kelbo/data/services/auto_connect_service.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/presentation/home/home_cubit.h"

namespace kelbo::app {

// Binding calls no service; each port does so when it is invoked. The closures hold their service
// by shared pointer, so the services live at least as long as any copy of the ports. connectivity,
// killSwitch and autoConnect are used without a check and must not be null; share and update may
// be.
HomeCubit::Ports HomeCubit::bind(std::shared_ptr<ConnectivityService> connectivity,
                                 std::shared_ptr<KillSwitchService> killSwitch,
                                 std::shared_ptr<AutoConnectService> autoConnect,
                                 std::shared_ptr<ShareService> share,
                                 std::shared_ptr<UpdateService> update) {
  Ports p;
  p.hasConnection = [connectivity] { return connectivity->hasConnection(); };
  p.reachableThroughTunnel = [connectivity] { return connectivity->reachableThroughTunnel(); };
  p.waitForConnection = [connectivity] { return connectivity->waitForConnection(); };
  p.hasNetworkUnderTunnel = [connectivity] { return connectivity->hasNetworkUnderTunnel(); };
  p.onNetworkUnderTunnelChanged = [connectivity] {
    return connectivity->onNetworkUnderTunnelChanged();
  };
  p.armAutoConnect = [autoConnect] { autoConnect->arm(); };
  p.disarmAutoConnect = [autoConnect] { autoConnect->disarm(); };
  // Asks at the time of the call, so a disarm made elsewhere counts in the next decision.
  p.autoConnectArmed = [autoConnect] { return autoConnect->armed(); };
  p.beforeUserDisconnect = [killSwitch] { return killSwitch->beforeUserDisconnect(); };
  // Without a sharer or an update check the holder shares nothing and offers nothing.
  if (share) {
    p.share = [share](std::string text, std::optional<ShareOrigin> origin) {
      // The text arrives by value and is moved on, which spares a copy.
      return share->share(std::move(text), origin);
    };
  }
  // Tested once here, while binding, so the closure itself needs no null check.
  if (update) p.updateStatus = [update] { return update->status(); };
  return p;
}

}  // namespace kelbo::app
