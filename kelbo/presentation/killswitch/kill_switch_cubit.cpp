/*
 * Carries a change of the switch from the stored preference to the screen: the choice is saved,
 * then published as state, then followed by a one-shot request to rebuild the tunnel. The status
 * of the block travels the other way, read through the service at start, on resume, after a toggle
 * and on tunnel state events. The coroutines here hold a shared reference to the holder while they
 * wait, and check isClosed() before they publish, because the tab may go away in between.
 */
#include "kelbo/presentation/killswitch/kill_switch_cubit.h"

#include <utility>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/log_text.h"

namespace kelbo::app {

namespace {

void log(const std::string& line) { core::CrashLog::write(line); }

}  // namespace

// An empty optional keeps the current value, while a filled one wins even when it holds false. So
// {.osArmed = false} clears that one flag and leaves the other four as they were.
KillSwitchState KillSwitchState::copyWith(const Changes& c) const {
  KillSwitchState next = *this;
  if (c.enabled) next.enabled = *c.enabled;
  if (c.pushEnabled) next.pushEnabled = *c.pushEnabled;
  if (c.osArmed) next.osArmed = *c.osArmed;
  if (c.osEnforceable) next.osEnforceable = *c.osEnforceable;
  if (c.requestConnect) next.requestConnect = *c.requestConnect;
  return next;
}

// The base is built before the members, so the preferences are read for the first state before the
// pointer is moved into its member; it must not be null. Until the first status read, osArmed is
// false and osEnforceable true.
KillSwitchCubit::KillSwitchCubit(std::shared_ptr<PreferencesDataSource> preferences,
                                 std::shared_ptr<NotificationService> notifications,
                                 std::shared_ptr<KillSwitchService> killSwitch,
                                 std::shared_ptr<VpnRepository> repository,
                                 std::shared_ptr<AnalyticsService> analytics)
    : Cubit(KillSwitchState{.enabled = preferences->killSwitchEnabled(),
                            .pushEnabled = preferences->killSwitchPushEnabled()}),
      preferences_(std::move(preferences)),
      notifications_(std::move(notifications)),
      killSwitch_(std::move(killSwitch)),
      repository_(std::move(repository)),
      analytics_(std::move(analytics)) {}

KillSwitchCubit::~KillSwitchCubit() = default;

// Drops a change that comes after the close, so callers may use it at the end of a wait.
void KillSwitchCubit::update(const KillSwitchState::Changes& changes) {
  if (isClosed()) return;
  emit(state().copyWith(changes));
}

toolkit::Future<void> KillSwitchCubit::onInit() {
  auto self = this->self<KillSwitchCubit>();
  // The listener holds a weak reference, since a strong one would keep the holder alive for as
  // long as the subscription lasts.
  std::weak_ptr<KillSwitchCubit> weak = self;
  // Whatever the tunnel does, the daemon's block may have changed with it.
  stateSubscription_ = repository_->observeState().listen([weak](const VpnConnectionState&) {
    if (auto c = weak.lock(); c && !c->isClosed()) toolkit::unawaited(c->refreshOsStatus());
  });
  co_await notifications_->hasPermission();
  if (isClosed()) co_return;
  // Read again after the wait, because togglePush() may have stored a new choice meanwhile.
  update({.pushEnabled = preferences_->killSwitchPushEnabled()});
  co_await refreshOsStatus();
}

// Asks for the block only when the status query is available, and otherwise reports it as not
// armed. Both flags go out in one update, so no listener sees a new availability beside an old
// block status.
toolkit::Future<void> KillSwitchCubit::refreshOsStatus() {
  auto self = this->self<KillSwitchCubit>();
  const bool available = co_await killSwitch_->systemBlockAvailable();
  if (isClosed()) co_return;
  bool armed = false;
  if (available) {
    armed = co_await killSwitch_->systemBlockArmed();
    if (isClosed()) co_return;
  }
  log("T4R-114 KillSwitch OS status (linux): helper available=" + toolkit::boolText(available) +
      " block armed=" + toolkit::boolText(armed) +
      " (read back from kelbo-helper, not inferred from the preference)");
  update({.osArmed = armed, .osEnforceable = available});
}

toolkit::Future<void> KillSwitchCubit::toggleEnabled(bool on) {
  auto self = this->self<KillSwitchCubit>();
  log("KillSwitch toggleEnabled(" + toolkit::boolText(on) + ")");
  if (analytics_) {
    toolkit::unawaited(
        analytics_->logEvent("KillSwitch_Toggled", {{"enabled", toolkit::boolText(on)}}));
  }
  // There is no check for closing until both waits are over, so a choice made just before the tab
  // closes is still stored.
  co_await preferences_->setKillSwitchEnabled(on);
  // Nothing to configure here: the wish rides in the next connect request.
  co_await killSwitch_->syncOsState(on);
  if (isClosed()) co_return;
  // Must come before requestTunnelRefresh(), which reads state().enabled: with no tunnel, an old
  // false there would make switching on ask for nothing.
  update({.enabled = on});
  if (on) {
    co_await refreshOsStatus();
    if (isClosed()) co_return;
    toolkit::unawaited(logDiag("enabled"));
    requestTunnelRefresh("enabled");
  } else {
    toolkit::unawaited(logDiag("disabled"));
    requestTunnelRefresh("disabled");
    co_await refreshOsStatus();
  }
}

// The label is taken by value because the coroutine may outlive the caller's temporary string
// while it waits for the permission answer.
toolkit::Future<void> KillSwitchCubit::logDiag(std::string label) {
  auto self = this->self<KillSwitchCubit>();
  const bool permission = co_await notifications_->hasPermission();
  if (isClosed()) co_return;
  log("KillSwitch[" + label + "]: enabled=" + toolkit::boolText(preferences_->killSwitchEnabled()) +
      " push=" + toolkit::boolText(preferences_->killSwitchPushEnabled()) +
      " notifPermission=" + toolkit::boolText(permission) +
      " (linux: nftables block installed by kelbo-helper at Connect)");
}

// Only asks; the screen does the connecting. Idle and switched off returns early, idle and
// switched on asks for a first connection, and a connected or connecting tunnel asks for a rebuild
// either way.
void KillSwitchCubit::requestTunnelRefresh(const std::string& reason) {
  if (isClosed()) return;
  const VpnConnectionState last = repository_->lastState();
  const bool active =
      last == VpnConnectionState::connected || last == VpnConnectionState::connecting;
  // Turning the switch off with no tunnel needs no connection.
  if (!active && !state().enabled) return;
  log("KillSwitch: " + reason + " → asking for a tunnel refresh (active=" +
      toolkit::boolText(active) + ") so the session is rebuilt with the new setting");
  // The flag goes up and straight down again, because the screen reacts to the change from false
  // to true. If it stayed up, the next request would go unnoticed.
  pulse({.requestConnect = true}, {.requestConnect = false});
}

toolkit::Future<void> KillSwitchCubit::togglePush(bool on) {
  auto self = this->self<KillSwitchCubit>();
  log("KillSwitch togglePush(" + toolkit::boolText(on) + ")");
  if (on) {
    // The permission is asked for only when switching on. The answer is logged and does not decide
    // what is stored.
    const bool granted = co_await notifications_->requestPermission();
    if (isClosed()) co_return;
    log("KillSwitch togglePush: notification permission granted=" + toolkit::boolText(granted));
  }
  co_await preferences_->setKillSwitchPushEnabled(on);
  if (isClosed()) co_return;
  update({.pushEnabled = on});
}

toolkit::Future<void> KillSwitchCubit::onAppResumed() { return refreshOsStatus(); }

toolkit::Future<void> KillSwitchCubit::close() {
  // Cancelled first, so that a tunnel event cannot start another status read while the base
  // closes.
  stateSubscription_.cancel();
  return Cubit::close();
}

}  // namespace kelbo::app
