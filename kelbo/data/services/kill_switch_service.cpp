/*
 * Turns two event streams, tunnel states and changes of the underlying network, into at most one
 * notification per drop. start() seeds the state and subscribes; onState() judges a reported end
 * of the tunnel at once, while onNetwork() first waits out a grace timer and graceExpired() then
 * asks again. Both paths meet in handleDrop(), which applies the preference and the armed check
 * before sendDropNotice(). The flags established_, userInitiated_ and dropReported_ carry the
 * verdict from one event to the next, so beforeUserDisconnect() has to run before the disconnect
 * it announces.
 */
#include "kelbo/data/services/kill_switch_service.h"

#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/log_text.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/tunnel_client/tunnel_client.h"

namespace kelbo::app {

using toolkit::Future;

namespace {

void Log(const std::string& line) { core::CrashLog::write(line); }

// Describes the exception being handled, so it has a meaning only inside a catch block.
std::string ErrorText() { return toolkit::describeError(std::current_exception()); }

}  // namespace

// --- KillSwitchPlatform ---------------------------------------------------------------------

Future<bool> KillSwitchPlatform::systemBlockAvailable() {
  try {
    const bool available = co_await tunnel_client::TunnelClient::killSwitchAvailable();
    Log(std::string("T4R-100 killswitch systemBlockAvailable → ") + toolkit::boolText(available));
    co_return available;
  } catch (...) {
    // The error ends here and control falls through to the final co_return, so only the log tells
    // a failed query from a real "no".
    Log("T4R-100 killswitch systemBlockAvailable failed: " + ErrorText());
  }
  co_return false;
}

Future<bool> KillSwitchPlatform::systemBlockArmed() {
  try {
    const bool armed = co_await tunnel_client::TunnelClient::killSwitchArmed();
    Log(std::string("T4R-114 killswitch systemBlockArmed → ") + toolkit::boolText(armed));
    co_return armed;
  } catch (...) {
    Log("T4R-114 killswitch systemBlockArmed failed: " + ErrorText());
  }
  co_return false;
}

// Completes with none, which reads as "no error"; nothing is asked of the daemon.
Future<std::optional<std::string>> KillSwitchPlatform::disarmSystemBlock() {
  co_return std::nullopt;
}

Future<std::optional<std::string>> KillSwitchPlatform::takeNotificationPayload() {
  co_return std::nullopt;
}

// --- KillSwitchService ----------------------------------------------------------------------

KillSwitchService::KillSwitchService(std::shared_ptr<PreferencesDataSource> prefs,
                                     std::shared_ptr<VpnRepository> repository,
                                     std::shared_ptr<NotificationService> notifications,
                                     std::shared_ptr<KillSwitchPlatform> platform,
                                     std::shared_ptr<ConnectivityService> connectivity,
                                     std::function<bool()> autoConnectArmed)
    : prefs_(std::move(prefs)),
      repository_(std::move(repository)),
      notifications_(std::move(notifications)),
      platform_(std::move(platform)),
      connectivity_(std::move(connectivity)),
      autoConnectArmed_(std::move(autoConnectArmed)) {}

void KillSwitchService::start() {
  // Seeding comes before subscribing so that a tunnel already up at this point counts as
  // established. Its later end is then judged a drop and not a failed attempt.
  last_ = repository_->lastState();
  established_ = last_ == VpnConnectionState::connected;
  Log("T4R-102: KillSwitch seeding tunnel state=" + std::string(name(last_)) +
      " (established=" + toolkit::boolText(established_) + ")");
  if (!stateSubscription_.isActive()) {
    stateSubscription_ = repository_->observeState().listen(
        [this](const VpnConnectionState& state) { onState(state); });
  }
  if (!networkSubscription_.isActive()) {
    networkSubscription_ = connectivity_->onUnderlyingNetworkChanged().listen(
        [this](bool present) { onNetwork(present); });
  }
}

Future<void> KillSwitchService::beforeUserDisconnect() {
  // The mark stays up until the next connected, disconnected or error state consumes it. The
  // connecting and disconnecting states leave it alone, because a requested disconnect may pass
  // through them.
  userInitiated_ = true;
  co_return;
}

Future<void> KillSwitchService::logDropPushLaunch() {
  // A tap that launched the application would route to the kill switch; this platform never
  // has one.
  const auto payload = co_await platform_->takeNotificationPayload();
  (void)payload;
}

Future<bool> KillSwitchService::systemBlockAvailable() { return platform_->systemBlockAvailable(); }

Future<bool> KillSwitchService::systemBlockArmed() { return platform_->systemBlockArmed(); }

Future<std::optional<std::string>> KillSwitchService::syncOsState(bool enabled) {
  Log(std::string("KillSwitch syncOsState(") + toolkit::boolText(enabled) + "): " +
      "no-op on Linux — the nftables block is installed by the tunnel service at Connect and "
      "this flag rides along on the next dial");
  co_return std::nullopt;
}

void KillSwitchService::onState(VpnConnectionState state) {
  const VpnConnectionState previous = last_;
  last_ = state;
  // Logged before the switch, so the line shows the flags as the decision below finds them and not
  // as it leaves them.
  Log("KillSwitch observe: " + toString(previous) + " → " + std::string(name(state)) +
      " (enabled=" + toolkit::boolText(prefs_->killSwitchEnabled()) +
      " established=" + toolkit::boolText(established_) +
      " userInitiated=" + toolkit::boolText(userInitiated_) + ")");
  switch (state) {
    case VpnConnectionState::connected:
      // A new tunnel resets the record: the next drop may notify again, and a mark left over from
      // a server switch cannot excuse it.
      established_ = true;
      dropReported_ = false;
      userInitiated_ = false;
      cancelGraceAsNetworkReturn();
      break;
    case VpnConnectionState::disconnected:
    case VpnConnectionState::error: {
      // A pending re-check has nothing left to decide. Left running, it could still report a drop
      // after a disconnect the user asked for.
      graceTimer_.cancel();
      // Both flags are read and cleared together, so a second final state, such as disconnected
      // right after error, finds established_ false and is not taken for another drop.
      const bool wasUser = std::exchange(userInitiated_, false);
      const bool wasEstablished = std::exchange(established_, false);
      const std::string stateName(name(state));
      if (!wasEstablished) {
        Log("T4R-105: " + stateName +
            " without an established tunnel → a failed attempt, not a drop");
      } else if (wasUser) {
        Log("T4R-105: " + stateName + " after a disconnect we asked for → not a drop");
      } else {
        handleDrop("tunnel reported " + stateName, true);
      }
      break;
    }
    // These states change no flag. established_ stays true through a redial, so connected,
    // connecting, error still ends in handleDrop().
    case VpnConnectionState::connecting:
    case VpnConnectionState::disconnecting:
      break;
  }
}

void KillSwitchService::onNetwork(bool present) {
  if (present) {
    cancelGraceAsNetworkReturn();
    // The tunnel outlived an outage that was already reported, so the next loss is a new drop and
    // may notify again.
    if (established_ && dropReported_) {
      Log("T4R-105: network back with the tunnel still up → re-armed");
      dropReported_ = false;
    }
    return;
  }
  // No re-check starts without a tunnel, while a reported drop stands, or with the kill switch
  // off.
  if (!established_ || dropReported_ || !prefs_->killSwitchEnabled()) return;
  Log("T4R-105: underlying network gone while the tunnel reads " + std::string(name(last_)) +
      " — re-checking in " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kGraceWindow).count()) +
      "ms before calling it a drop");
  // The window runs from the latest loss: reports at 0 s and 4 s lead to a single re-check at 10
  // s.
  graceTimer_.cancel();
  graceTimer_ = toolkit::Timer::oneShot(kGraceWindow, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    toolkit::unawaited(graceExpired());
  });
}

// Serves both a returning network and a connected state. Without a pending timer it does nothing,
// so the log line appears only when a re-check was really called off.
void KillSwitchService::cancelGraceAsNetworkReturn() {
  if (!graceTimer_.isActive()) return;
  Log("T4R-105: network back within the grace window → not a drop");
  graceTimer_.cancel();
}

Future<void> KillSwitchService::graceExpired() {
  // Taken before the wait, since the service may be destroyed while the answer is pending; no
  // member may be touched after it until this is checked.
  std::weak_ptr<bool> alive = alive_;
  const bool network = co_await connectivity_->hasUnderlyingNetwork();
  if (alive.expired()) co_return;
  if (network) {
    Log("T4R-105: a network is back → the outage was a handover");
    co_return;
  }
  // The tunnel has not reported its end, so established_ stays true. A later error state comes
  // through handleDrop() again and is logged with firstReport=false, without a second
  // notification.
  handleDrop("underlying network gone (airplane mode / no carrier)", false);
}

void KillSwitchService::handleDrop(const std::string& reason, bool terminal) {
  // This return and the one for a disarmed auto-connect both leave dropReported_ as it was, so an
  // ignored drop does not use up the notification.
  if (!prefs_->killSwitchEnabled()) {
    Log("T4R-105: drop (" + reason + ") but the kill switch is off → nothing to do");
    return;
  }
  // Without a callback the answer counts as armed, and drops are reported.
  const bool armed = autoConnectArmed_ ? autoConnectArmed_() : true;
  if (!armed) {
    Log("T4R-187: drop (" + reason +
        ") of a tunnel after a deliberate disconnect (started by the system, not the person) → "
        "no reconnect, no push");
    return;
  }
  const bool first = !dropReported_;
  dropReported_ = true;
  Log("Kill switch: unexpected VPN drop — " + reason + " (terminal=" + toolkit::boolText(terminal) +
      " firstReport=" + toolkit::boolText(first) +
      " push=" + toolkit::boolText(prefs_->killSwitchPushEnabled()) + ")");
  if (first) sendDropNotice();
}

void KillSwitchService::sendDropNotice() {
  // Checked only after the drop is recorded: with notices off, the log still tells of the drop and
  // dropReported_ is still set.
  if (!prefs_->killSwitchPushEnabled()) return;
  auto strings = appStrings();
  // NotificationService logs its own failures and never throws.
  toolkit::unawaited(notifications_->show(strings->killSwitchDropTitle(),
                                          strings->killSwitchDropBodyOsProtected()));
}

}  // namespace kelbo::app
