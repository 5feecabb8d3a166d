// The kill switch tab's state holder. It keeps the two preferences, asks the daemon whether its
// block is installed, and, since the wish reaches the daemon only inside a connect request,
// asks the screen to rebuild the tunnel after every change while one is up or being dialled
// (turning the switch on with no tunnel starts one).
//
// Own it through std::shared_ptr, call onInit() once, and close() it when the tab goes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelbo/toolkit/cubit.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AnalyticsService;
class KillSwitchService;
class NotificationService;
class PreferencesDataSource;
class VpnRepository;

struct KillSwitchState {
  bool enabled = false;         // "kill_switch_enabled"
  bool pushEnabled = false;     // "kill_switch_push_enabled"
  bool osArmed = false;         // the daemon reports its block installed
  bool osEnforceable = true;    // the daemon answered the status query
  bool requestConnect = false;  // one-shot: rebuild the tunnel

  struct Changes {
    std::optional<bool> enabled{};
    std::optional<bool> pushEnabled{};
    std::optional<bool> osArmed{};
    std::optional<bool> osEnforceable{};
    std::optional<bool> requestConnect{};
  };
  KillSwitchState copyWith(const Changes& changes) const;
};

class KillSwitchCubit : public toolkit::Cubit<KillSwitchState> {
 public:
  KillSwitchCubit(std::shared_ptr<PreferencesDataSource> preferences,
                  std::shared_ptr<NotificationService> notifications,
                  std::shared_ptr<KillSwitchService> killSwitch,
                  std::shared_ptr<VpnRepository> repository,
                  std::shared_ptr<AnalyticsService> analytics);
  ~KillSwitchCubit() override;

  toolkit::Future<void> onInit();
  toolkit::Future<void> toggleEnabled(bool on);
  toolkit::Future<void> togglePush(bool on);
  toolkit::Future<void> onAppResumed();
  toolkit::Future<void> close() override;

 private:
  void update(const KillSwitchState::Changes& changes);
  toolkit::Future<void> refreshOsStatus();
  toolkit::Future<void> logDiag(std::string label);
  void requestTunnelRefresh(const std::string& reason);

  std::shared_ptr<PreferencesDataSource> preferences_;
  std::shared_ptr<NotificationService> notifications_;
  std::shared_ptr<KillSwitchService> killSwitch_;
  std::shared_ptr<VpnRepository> repository_;
  std::shared_ptr<AnalyticsService> analytics_;
  toolkit::StreamSubscription stateSubscription_;
};

}  // namespace kelbo::app
