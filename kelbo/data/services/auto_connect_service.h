// Connects the last connected server when a Wi-Fi network is joined, if the user turned Wi-Fi
// auto-connect on and has not pressed disconnect since the last connect they asked for.
#pragma once

#include <memory>

#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AutoConnectService : public std::enable_shared_from_this<AutoConnectService> {
 public:
  AutoConnectService(std::shared_ptr<PreferencesDataSource> prefs,
                     std::shared_ptr<VpnRepository> repository,
                     std::shared_ptr<ConnectivityService> connectivity);

  // Arms, subscribes to Wi-Fi changes once, and treats being on Wi-Fi now as a join. Completes
  // once the current Wi-Fi state has been tested (not when a dial it started has ended).
  toolkit::Future<void> start();
  // Every connect the user asks for.
  void arm();
  // Every disconnect the user asks for, and sign-out.
  void disarm();

  bool armed() const { return armed_; }
  bool busy() const { return busy_; }

 private:
  void joinTest(bool onWifi);
  toolkit::Future<void> autoConnect();

  std::shared_ptr<PreferencesDataSource> prefs_;
  std::shared_ptr<VpnRepository> repository_;
  std::shared_ptr<ConnectivityService> connectivity_;
  bool armed_ = true;
  bool busy_ = false;
  bool wasOnWifi_ = false;
  toolkit::StreamSubscription wifiSubscription_;
};

}  // namespace kelbo::app
