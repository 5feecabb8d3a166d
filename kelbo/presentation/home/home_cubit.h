// The home screen's state holder: the one place where the user's connect and disconnect
// requests become calls of the VpnRepository. It smooths what the repository reports before
// the user sees it: an error is held back while the tunnel may still recover, a disconnect is
// shown for a minimum time, error alerts are spaced out, a tunnel lost with the network is
// redialled when the network answers again, and a tunnel that carries nothing reads as "no
// internet". It also keeps the session clock, the server selection and the category, and
// offers an optional update once per build. The rules themselves are in home_rules; this class
// applies them: timers, preferences, log lines and the state it emits.
//
// Own it through std::shared_ptr, call onInit() once, and close() it when the screen goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo/core/links/share_service.h"
#include "kelbo/presentation/home/home_rules.h"
#include "kelbo/presentation/home/home_state.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/cubit.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AnalyticsService;
class AutoConnectService;
class ConnectivityService;
class KillSwitchService;
class PreferencesDataSource;
class ShareService;
class UpdateService;
class VpnRepository;

class HomeCubit : public toolkit::Cubit<HomeState> {
 public:
  static constexpr toolkit::Duration kErrorGrace = home_rules::kErrorGrace;
  static constexpr toolkit::Duration kMinDisconnectShown = home_rules::kMinDisconnectShown;
  static constexpr toolkit::Duration kErrorAlertSpacing = home_rules::kErrorAlertSpacing;
  static constexpr toolkit::Duration kReachProbeInterval = home_rules::kReachProbeInterval;
  static constexpr toolkit::Duration kRedialDelay = home_rules::kRedialDelay;
  static constexpr int kRedialChecks = home_rules::kRedialChecks;
  static constexpr toolkit::Duration kSessionTick = home_rules::kSessionTick;

  // What the holder uses of the network, auto-connect, the kill switch, sharing and the update
  // check, as calls: the locator binds them to the services, tests to their own answers.
  struct Ports {
    std::function<toolkit::Future<bool>()> hasConnection;
    std::function<toolkit::Future<bool>()> reachableThroughTunnel;
    std::function<toolkit::Future<bool>()> waitForConnection;
    std::function<toolkit::Future<bool>()> hasNetworkUnderTunnel;
    std::function<toolkit::Stream<bool>()> onNetworkUnderTunnelChanged;
    std::function<void()> armAutoConnect;
    std::function<void()> disarmAutoConnect;
    std::function<bool()> autoConnectArmed;
    std::function<toolkit::Future<void>()> beforeUserDisconnect;
    std::function<toolkit::Future<void>(std::string, std::optional<ShareOrigin>)> share;
    std::function<UpdateStatus()> updateStatus;
  };

  // The ports of the application's services.
  static Ports bind(std::shared_ptr<ConnectivityService> connectivity,
                    std::shared_ptr<KillSwitchService> killSwitch,
                    std::shared_ptr<AutoConnectService> autoConnect,
                    std::shared_ptr<ShareService> share, std::shared_ptr<UpdateService> update);

  HomeCubit(std::shared_ptr<VpnRepository> repository,
            std::shared_ptr<PreferencesDataSource> preferences,
            std::shared_ptr<AnalyticsService> analytics, Ports ports);
  ~HomeCubit() override;

  toolkit::Future<void> onInit();
  // The connect button: connects the selected (or first) server, or disconnects a live or
  // dialling tunnel.
  toolkit::Future<void> toggleConnection();
  // `refresh` rebuilds a live tunnel without asking first whether the network answers.
  toolkit::Future<void> connectTo(VpnServer server, bool refresh = false);
  toolkit::Future<void> retryConnection();
  toolkit::Future<void> recheckConnection();
  void selectCategory(VpnCategory category);
  toolkit::Future<void> confirmCategorySwitch(SwitchServerPrompt prompt);
  void cancelCategorySwitch(const SwitchServerPrompt& prompt);
  toolkit::Future<void> shareApp(std::string text, std::optional<ShareOrigin> origin);
  void onAppResumed();
  toolkit::Future<void> close() override;

 private:
  struct PendingRetry {
    VpnServer server;
    bool refresh;
  };

  std::shared_ptr<HomeCubit> me() { return self<HomeCubit>(); }
  std::weak_ptr<HomeCubit> weakMe() { return me(); }
  void update(HomeState::Changes changes);
  VpnConnectionState status() const { return state().status; }
  bool live() const;
  std::optional<VpnServer> serverToDial() const;

  void onStateChanged(VpnConnectionState s);
  void applyState(VpnConnectionState s);
  toolkit::Future<void> disconnect();
  void showUserConnecting();
  void dialRefused(const std::string& label, std::exception_ptr error);

  void startErrorGrace();
  void onErrorGraceExpired();
  void cancelErrorGrace();
  void requestErrorAlert();

  void armRedial(const std::optional<VpnFailure>& failure);
  void scheduleRedial(const std::string& reason);
  toolkit::Future<void> redialCheck(int n);
  void dropRedial(const std::string& reason);

  void onNetworkUnderTunnel(bool present);
  void updateReachWatch(VpnConnectionState s);
  toolkit::Future<void> reachProbe(uint64_t generation);
  void publishNetworkLost();

  void requestNoInternet(NoInternetPrompt kind);

  std::optional<VpnServer> categoryTarget(VpnCategory category) const;
  void applyCategory(VpnCategory category, const std::optional<VpnServer>& target);

  toolkit::Future<void> loadServers();
  std::optional<VpnServer> restoreSelection(const std::vector<VpnServer>& list) const;
  void adoptSelection();
  toolkit::Future<bool> recoverServers();
  void storeSelection(const VpnServer& server);

  void startSessionClock();
  void stopSessionClock(bool reset);
  int64_t sessionElapsedSeconds() const;
  void onSessionTick();

  void offerUpdate();
  void track(std::string_view event, const std::map<std::string, std::string>& parameters = {});
  bool killSwitchWish() const;

  std::shared_ptr<VpnRepository> repository_;
  std::shared_ptr<PreferencesDataSource> preferences_;
  std::shared_ptr<AnalyticsService> analytics_;
  Ports ports_;
  toolkit::StreamSubscription stateSubscription_;
  toolkit::StreamSubscription networkSubscription_;

  bool interfacesLost_ = false;
  home_rules::ReachWatch reach_;
  toolkit::Timer reachTimer_;
  uint64_t reachGeneration_ = 0;
  toolkit::Timer sessionTimer_;
  toolkit::Timer disconnectHold_;
  std::optional<toolkit::Duration> disconnectStartedAt_;  // monotonic reading
  toolkit::Timer errorGrace_;
  bool errorNow_ = false;
  bool dialling_ = false;
  std::optional<PendingRetry> pendingRetry_;
  std::optional<toolkit::Duration> lastErrorAlertAt_;  // monotonic reading
  bool redialWanted_ = false;
  toolkit::Timer redialTimer_;
};

}  // namespace kelbo::app
