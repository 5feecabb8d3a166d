/*
 * Runs the logic of the home screen: tunnel states, network changes, timers and the person's
 * actions go in, and new HomeState values come out. Repository states enter at onStateChanged,
 * which may delay a disconnected state, and pass to applyState, which sets the shown status and
 * drives what hangs on it: session clock, reach watch, error alert and redial. A connect or
 * disconnect usually shows its own state through applyState first and then awaits the repository.
 * Coroutines can resume after the cubit has closed, so they check isClosed before going on. onInit
 * opens the two subscriptions; close cancels them and the timers.
 */
#include "kelbo/presentation/home/home_cubit.h"

#include <algorithm>
#include <utility>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/log_text.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

namespace {

using toolkit::AppClock;
using toolkit::Duration;
using toolkit::Timer;
using toolkit::unawaited;

void log(const std::string& line) { core::CrashLog::write(line); }

std::string nameOf(VpnConnectionState s) { return std::string(name(s)); }

std::string nameOr(const std::optional<VpnServer>& server, const char* none) {
  return server ? server->name() : std::string(none);
}

// Steady time for measuring spans such as the disconnect hold and the gap between alerts. The
// session clock uses now() instead, because its start is stored in the preferences.
Duration monotonicNow() { return AppClock::current()->monotonic(); }

int64_t wholeMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Changes ASCII letters only, whatever the locale: "de" becomes "DE", and other bytes pass through
// untouched.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A failure carried by the error, when it is a refused connect.
std::optional<VpnFailure> failureOf(std::exception_ptr error) {
  // An exception_ptr can only be inspected by throwing it again. It must not be null, so callers
  // come here only after they have caught something.
  try {
    std::rethrow_exception(error);
  } catch (const VpnConnectException& e) {
    return e.failure();
  } catch (...) {
    // Any other error is no refusal: the caller reports it as it is.
    return std::nullopt;
  }
}

}  // namespace

// The repository and the preferences are used without a null check and must be given. Analytics
// may be null, in which case track does nothing.
HomeCubit::HomeCubit(std::shared_ptr<VpnRepository> repository,
                     std::shared_ptr<PreferencesDataSource> preferences,
                     std::shared_ptr<AnalyticsService> analytics, Ports ports)
    : Cubit(HomeState{}),
      repository_(std::move(repository)),
      preferences_(std::move(preferences)),
      analytics_(std::move(analytics)),
      ports_(std::move(ports)) {}

HomeCubit::~HomeCubit() = default;

// Drops the change once the cubit is closed, so late callbacks may call it freely.
void HomeCubit::update(HomeState::Changes changes) {
  if (isClosed()) return;
  emit(state().copyWith(std::move(changes)));
}

// Connecting counts as live too, so the Connect button cancels a running attempt rather than
// starting a second one.
bool HomeCubit::live() const {
  return status() == VpnConnectionState::connected || status() == VpnConnectionState::connecting;
}

// The person's selection wins, then the first server of the list. Empty means there is no
// selection and no list, which sends toggleConnection to recoverServers.
std::optional<VpnServer> HomeCubit::serverToDial() const {
  if (state().selectedServer) return state().selectedServer;
  if (!state().servers.empty()) return state().servers.front();
  return std::nullopt;
}

bool HomeCubit::killSwitchWish() const { return preferences_->killSwitchEnabled(); }

void HomeCubit::track(std::string_view event, const std::map<std::string, std::string>& params) {
  if (!analytics_) return;
  unawaited(analytics_->logEvent(event, params));
}

// ---- Start ----

toolkit::Future<void> HomeCubit::onInit() {
  // A strong reference in the coroutine's frame keeps the cubit alive across each co_await below.
  // The other coroutines here that touch members after waiting do the same.
  auto self = me();
  std::weak_ptr<HomeCubit> weak = self;
  // The cubit owns the subscription, so the callback holds it weakly; a strong reference would
  // make a cycle that keeps both alive.
  stateSubscription_ = repository_->observeState().listen([weak](const VpnConnectionState& s) {
    if (auto c = weak.lock(); c && !c->isClosed()) c->onStateChanged(s);
  });
  networkSubscription_ = ports_.onNetworkUnderTunnelChanged().listen([weak](const bool& present) {
    if (auto c = weak.lock()) c->onNetworkUnderTunnel(present);
  });
  // The stream reports changes, so the present value is asked for separately. The lambda takes its
  // values as parameters and captures nothing: parameters are copied into the coroutine's frame,
  // while captures would die with the temporary lambda at the end of this statement.
  unawaited(
      [](std::weak_ptr<HomeCubit> weak, toolkit::Future<bool> answer) -> toolkit::Future<void> {
        const bool present = co_await answer;
        if (auto c = weak.lock()) c->onNetworkUnderTunnel(present);
      }(weak, ports_.hasNetworkUnderTunnel()));

  // The last known state is shown at once through the same path as a live one, before syncState is
  // asked for and before anything is awaited.
  const VpnConnectionState seed = repository_->lastState();
  log("T4R-85: Home seeding initial tunnel state=" + nameOf(seed));
  onStateChanged(seed);
  unawaited(repository_->syncState());

  // The first load does not wait for a connection. If it leaves the list empty, it is tried once
  // more after waitForConnection reports that the device is online.
  co_await loadServers();
  if (isClosed()) co_return;
  const bool online = co_await ports_.waitForConnection();
  if (isClosed()) co_return;
  if (online) {
    if (state().servers.empty()) co_await loadServers();
  } else {
    requestNoInternet(NoInternetPrompt::onOpen);
  }
  if (isClosed()) co_return;
  offerUpdate();
}

// ---- Repository states ----

void HomeCubit::onStateChanged(VpnConnectionState s) {
  // While the hold runs, a repeated disconnected state is ignored. Another state means the tunnel
  // has moved on, so it ends the hold and is shown immediately.
  if (disconnectHold_.isActive()) {
    // The hold shows the disconnected state itself when it ends.
    if (s == VpnConnectionState::disconnected) return;
    log("T4R-57: disconnect hold cut short by " + toString(s));
    disconnectHold_.cancel();
  }
  // Only the first disconnecting state sets the start. When disconnect() has already set it, the
  // repository's own report does not restart the minimum display time.
  if (s == VpnConnectionState::disconnecting && !disconnectStartedAt_) {
    disconnectStartedAt_ = monotonicNow();
  }
  if (s == VpnConnectionState::disconnected) {
    // A remainder means the disconnecting animation has not been shown for long enough yet. The
    // timer then calls applyState itself, and until it fires the shown status stays as it was.
    if (const auto remainder =
            home_rules::DisconnectHoldLeft(disconnectStartedAt_, monotonicNow())) {
      log("T4R-57: tunnel down, holding the animation " + std::to_string(wholeMs(*remainder)) +
          "ms more to reach the minimum");
      disconnectHold_ = Timer::oneShot(*remainder, [weak = weakMe()] {
        auto c = weak.lock();
        if (!c || c->isClosed()) return;
        // The timer is cleared before the state is applied, so the hold no longer counts as active
        // while that state is handled.
        c->disconnectHold_ = Timer();
        c->applyState(VpnConnectionState::disconnected);
      });
      return;
    }
  }
  applyState(s);
}

void HomeCubit::applyState(VpnConnectionState s) {
  if (isClosed()) return;
  using S = VpnConnectionState;
  // This must see the state as reported, before the next lines may replace it with the one to
  // show.
  if (dialling_ && home_rules::DialSettles(s, errorNow_)) dialling_ = false;
  const home_rules::ErrorHold hold = home_rules::HoldBackError(s, errorNow_);
  // The repository is still retrying: show progress, not the error, for a while.
  if (hold.startGrace) startErrorGrace();
  if (hold.endGrace) cancelErrorGrace();
  // From here on s is the state to show, not the one reported. An error held back therefore
  // neither reaches the screen nor raises the alert at the end.
  s = hold.shown;
  if (!home_rules::KeepsDisconnectStart(s)) disconnectStartedAt_.reset();
  // Runs for each applied state, so the reach watch follows the shown status, including states the
  // cubit sets itself.
  updateReachWatch(s);
  update({.status = s});

  if (s == S::connected) {
    lastErrorAlertAt_.reset();
    dropRedial("the tunnel is up");
    // The selection is adopted before the event is logged, so the country parameter names the
    // adopted server and not an earlier selection.
    adoptSelection();
    startSessionClock();
    std::map<std::string, std::string> params;
    if (state().selectedServer) params["country"] = state().selectedServer->name();
    track("VPN_Connect", params);
    if (!preferences_->rateUsShown()) {
      log("Home: Rate Us skipped — isRateUs is off for this platform");
    }
  } else {
    // The clock stops ticking in each state but connected; SessionEnds decides whether the
    // recorded start is forgotten too.
    stopSessionClock(home_rules::SessionEnds(s));
  }
  if (s == S::error) requestErrorAlert();
}

// ---- Connect and disconnect ----

toolkit::Future<void> HomeCubit::toggleConnection() {
  auto self = me();
  log("Home: toggleConnection (status=" + nameOf(status()) +
      " selected=" + nameOr(state().selectedServer, "null") + ")");
  // With no time recorded, the next error is not suppressed: a person who has just tapped sees the
  // outcome even if an alert was shown moments ago.
  lastErrorAlertAt_.reset();
  dropRedial("the Connect button was used");

  // Both live states lead to a disconnect. The inner test only adds a log line for a cancelled
  // attempt.
  if (live()) {
    if (dialling_ && status() == VpnConnectionState::connecting) {
      log("Home: tap while dialling → cancelling the attempt (killSwitch=" +
          toolkit::boolText(killSwitchWish()) + ", nothing established yet)");
    }
    co_await disconnect();
    co_return;
  }

  const std::optional<VpnServer> server = serverToDial();
  if (!server) {
    // recoverServers returns true only when the list has servers, so the second pass finds one in
    // serverToDial and does not come back here.
    if (co_await recoverServers()) co_await toggleConnection();
    co_return;
  }

  const bool online = co_await ports_.hasConnection();
  if (isClosed()) co_return;
  if (!online) {
    // Forgets an older connectTo request, so that Try Again repeats this button press and not that
    // earlier server.
    pendingRetry_.reset();
    requestNoInternet(NoInternetPrompt::onConnect);
    co_return;
  }

  update({.selectedServer = *server, .clearFailure = true});
  storeSelection(*server);
  ports_.armAutoConnect();
  // Clears errorNow_ as well as the timer. It has to happen before connecting is shown, because
  // applyState hands that flag to the error rules.
  cancelErrorGrace();
  dialling_ = true;
  showUserConnecting();

  std::exception_ptr refused;
  try {
    co_await repository_->connect(*server);
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) dialRefused("connect", refused);
}

toolkit::Future<void> HomeCubit::connectTo(VpnServer server, bool refresh) {
  auto self = me();
  log("Home: connectTo " + server.name() + " (id=" + std::to_string(server.id()) +
      " refresh=" + toolkit::boolText(refresh) + ")");
  dropRedial("a connect to " + server.name() + " was asked for");

  // The loss was found by probing while the interfaces are up, so it may be out of date. One fresh
  // probe can lift it before the check below turns the request away.
  if (reach_.lost && !interfacesLost_) {
    const bool reaches = co_await ports_.reachableThroughTunnel();
    if (isClosed()) co_return;
    if (reaches) {
      log("T4R-180: connectTo " + server.name() + " — tunnel reaches again");
      reach_ = {};
      publishNetworkLost();
    }
    if (isClosed()) co_return;
  }

  if (live() && state().networkLost) {
    log("T4R-180: connectTo " + server.name() +
        " with the tunnel up and no network under it → alert");
    // Keeps the server and the refresh flag so that retryConnection can repeat this exact request.
    pendingRetry_ = PendingRetry{server, refresh};
    requestNoInternet(NoInternetPrompt::onConnect);
    co_return;
  }

  if (refresh) {
    log("T4R-186: refresh of a live tunnel → no connectivity probe");
  } else {
    const bool online = co_await ports_.hasConnection();
    if (isClosed()) co_return;
    if (!online) {
      pendingRetry_ = PendingRetry{server, refresh};
      if (live()) {
        log("T4R-180: connectTo " + server.name() +
            " — probe failed with the tunnel up → no internet");
        // Records the failed check as a loss found by probing. The watch goes on from this record,
        // so later probes start from a loss and not from a clean count.
        reach_ = {.misses = 2, .lost = true};
        publishNetworkLost();
      }
      requestNoInternet(NoInternetPrompt::onConnect);
      co_return;
    }
  }
  if (isClosed()) co_return;

  update({.selectedServer = server, .clearFailure = true});
  storeSelection(server);
  ports_.armAutoConnect();
  cancelErrorGrace();
  // Read before the state is changed: showUserConnecting sets connecting, after which live() would
  // be true even when no tunnel was up and a needless teardown would follow.
  const bool wasLive = live();
  dialling_ = true;
  // With a live tunnel the status is left to the repository's reports, as the old tunnel has to
  // come down first.
  if (!wasLive) showUserConnecting();

  std::exception_ptr refused;
  try {
    if (wasLive) {
      co_await ports_.beforeUserDisconnect();
      co_await repository_->disconnect("switch-server");
      log("T4R-19: teardown done, now connecting to " + server.name());
      // States reported during the teardown pass through applyState, which can clear the flag, so
      // it is set again for the new dial.
      dialling_ = true;
    }
    co_await repository_->connect(server);
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) dialRefused("connectTo", refused);
}

toolkit::Future<void> HomeCubit::disconnect() {
  auto self = me();
  cancelErrorGrace();
  dropRedial("a disconnect was asked for");
  // Set here because applyState is called directly below, and that skips the place in
  // onStateChanged where the start is otherwise recorded.
  disconnectStartedAt_ = monotonicNow();
  log("T4R-57: disconnect animation started");
  applyState(VpnConnectionState::disconnecting);
  // Disarmed before the first wait, so an error that arrives during the teardown finds
  // auto-connect no longer wanted when armRedial asks.
  ports_.disarmAutoConnect();
  track("VPN_Disconnect");

  std::exception_ptr failed;
  try {
    co_await ports_.beforeUserDisconnect();
    co_await repository_->disconnect();
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) co_return;
  log("disconnect failed: " + toolkit::describeError(failed));
  // Only a VpnConnectException carries a failure to show. Other errors end with the log line
  // above.
  if (auto failure = failureOf(failed); failure && !isClosed()) {
    update({.failure = *failure});
    pulse({.showError = true}, {.showError = false});
  }
}

void HomeCubit::showUserConnecting() {
  // A hold still running from the last disconnect would show disconnected over this dial when
  // it ends.
  if (disconnectHold_.isActive()) {
    log("T4R-57: disconnect hold cut short by " + toString(VpnConnectionState::connecting));
    disconnectHold_.cancel();
  }
  applyState(VpnConnectionState::connecting);
}

void HomeCubit::dialRefused(const std::string& label, std::exception_ptr error) {
  log(label + " failed: " + toolkit::describeError(error));
  if (isClosed()) return;
  const std::optional<VpnFailure> failure = failureOf(error);
  if (failure && failure->stage() == VpnFailureStage::permission) {
    log("T4R-174: the VPN configuration prompt was refused → no automatic retry, offering to ask "
        "again");
    // A refused permission is shown as disconnected, not as an error, so neither the error alert
    // nor a redial follows. Calling applyState directly also skips the disconnect hold.
    errorNow_ = false;
    applyState(VpnConnectionState::disconnected);
    // Set and cleared at once: listeners see one change to true and treat it as an event, and the
    // state does not keep asking.
    update({.showVpnNotAllowed = true});
    update({.showVpnNotAllowed = false});
    return;
  }
  // Stored before the error is applied, because requestErrorAlert prefers the failure in the state
  // to the repository's last one.
  if (failure) update({.failure = *failure});
  log("T4R-114: the dial was refused before it started — nothing is retrying, so the error is "
      "shown now instead of being held 15s");
  errorNow_ = true;
  applyState(VpnConnectionState::error);
}

// ---- Error grace and the error alert ----

void HomeCubit::startErrorGrace() {
  // Repeated errors do not extend the wait; it counts from the first one.
  if (errorGrace_.isActive()) return;
  log("T4R-19: tunnel error — the holder retries on its own, holding the alert 15s and staying on "
      "\"connecting\"");
  errorGrace_ = Timer::oneShot(kErrorGrace, [weak = weakMe()] {
    if (auto c = weak.lock()) c->onErrorGraceExpired();
  });
}

void HomeCubit::onErrorGraceExpired() {
  errorGrace_ = Timer();
  if (isClosed() || !home_rules::GraceSurfacesError(status())) return;
  log("T4R-19: still not up after 15s of retries — surfacing the error");
  // The flag tells the error rules to let this error through. Without it, applyState could hold
  // the same error back again.
  errorNow_ = true;
  applyState(VpnConnectionState::error);
}

// The flag is cleared even when no timer runs, since it stays set after an error has been surfaced
// and must not carry over into the next dial.
void HomeCubit::cancelErrorGrace() {
  errorNow_ = false;
  if (errorGrace_.isActive()) {
    log("T4R-19: tunnel recovered during the retries — error alert dropped");
    errorGrace_.cancel();
  }
}

void HomeCubit::requestErrorAlert() {
  if (isClosed()) return;
  const Duration now = monotonicNow();
  // A suppressed error also skips the event, the pulse and armRedial below, so a holder that fails
  // over and over does not repeat them each time.
  if (lastErrorAlertAt_ && !home_rules::ErrorAlertDue(lastErrorAlertAt_, now)) {
    log("Home gate: connection error suppressed (" +
        std::to_string(wholeMs(now - *lastErrorAlertAt_)) +
        "ms since the last alert — the holder is retrying)");
    return;
  }
  lastErrorAlertAt_ = now;
  std::optional<VpnFailure> failure = state().failure;
  // The failure of the refused dial comes first; the repository's last one fills in when the state
  // has none.
  if (!failure) failure = repository_->lastFailure();
  log("Home gate: connection error alert (failure=" +
      (failure ? failure->toString() : std::string("null")) + ")");
  if (failure && !state().failure) update({.failure = *failure});
  track("VPN_ConnectFailed");
  pulse({.showError = true}, {.showError = false});
  armRedial(failure);
}

// ---- Redial when the network returns ----

void HomeCubit::armRedial(const std::optional<VpnFailure>& failure) {
  // Decides whether to dial again once the network is back. The wish is remembered in
  // redialWanted_, and usually the next return of the network acts on it.
  const bool wanted = ports_.autoConnectArmed();
  const home_rules::RedialArming arming = home_rules::ArmRedial(failure, interfacesLost_, wanted);
  log("T4R-200: error settled (failure=" + (failure ? failure->toString() : std::string("null")) +
      " interfaces lost=" + toolkit::boolText(interfacesLost_) + " offline=" +
      toolkit::boolText(arming.offline) + " still wanted=" + toolkit::boolText(wanted) +
      ") → redial on network return=" + toolkit::boolText(arming.redial));
  if (!arming.redial) return;
  redialWanted_ = true;
  // With the interfaces already up there may be no network change to wait for, so the first check
  // is scheduled right away.
  if (arming.checkNow) scheduleRedial("the interfaces are already up");
}

void HomeCubit::scheduleRedial(const std::string& reason) {
  // Without a wish from armRedial this does nothing, so onNetworkUnderTunnel can call it each time
  // the network returns.
  if (!redialWanted_) return;
  log("T4R-200: " + reason + " → redial in " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRedialDelay).count()) +
      "s once the network answers");
  redialTimer_ = Timer::oneShot(kRedialDelay, [weak = weakMe()] {
    if (auto c = weak.lock()) unawaited(c->redialCheck(1));
  });
}

// One check of the redial; n counts from 1 and grows by one with each further check. A later
// network change starts again at 1.
toolkit::Future<void> HomeCubit::redialCheck(int n) {
  auto self = me();
  redialTimer_ = Timer();
  if (isClosed() || !redialWanted_) co_return;
  const std::optional<VpnServer> server = serverToDial();
  // Auto-connect is asked only when the tunnel's state alone does not end the redial.
  const bool wanted = status() != VpnConnectionState::error || ports_.autoConnectArmed();
  const auto reason = home_rules::RedialDropReason(status(), wanted, server.has_value());
  if (reason || !server) {
    dropRedial(reason.value_or(std::string()));
    co_return;
  }
  const bool online = co_await ports_.hasConnection();
  // Anything may have happened during the probe: the user, the tunnel or another check.
  if (isClosed() || !redialWanted_ || status() != VpnConnectionState::error) co_return;
  switch (home_rules::AfterRedialCheck(online, n)) {
    case home_rules::RedialVerdict::reconnect:
      log("T4R-200: the network answers again → reconnecting to " + server->name() + " (check " +
          std::to_string(n) + ")");
      // Cleared first, so toggleConnection finds no redial to drop. The status is still error
      // here, so live() is false and the toggle dials instead of disconnecting.
      redialWanted_ = false;
      co_await toggleConnection();
      break;
    case home_rules::RedialVerdict::checkAgain:
      log("T4R-200: interfaces are up but the network does not answer yet (check " +
          std::to_string(n) + "/" + std::to_string(kRedialChecks) + ")");
      redialTimer_ = Timer::oneShot(kRedialDelay, [weak = weakMe(), n] {
        if (auto c = weak.lock()) unawaited(c->redialCheck(n + 1));
      });
      break;
    // redialWanted_ stays set although no timer runs, so the next return of the network schedules
    // a new round.
    case home_rules::RedialVerdict::waitForNetworkChange:
      log("T4R-200: the network still does not answer after " + std::to_string(n) +
          " checks → waiting for the next network change");
      break;
  }
}

void HomeCubit::dropRedial(const std::string& reason) {
  // Callers need not know whether a redial is waiting; with none, there is no log line either.
  if (!redialWanted_ && !redialTimer_.isActive()) return;
  log("T4R-200: network-return redial dropped — " + reason);
  redialWanted_ = false;
  redialTimer_.cancel();
}

// ---- Network lost under a live tunnel ----

void HomeCubit::onNetworkUnderTunnel(bool present) {
  if (isClosed()) return;
  // Skips reports that change nothing. For example, present = true with interfacesLost_ = false
  // compares false with false and returns, so the first answer and the stream may overlap.
  if (interfacesLost_ == !present) return;
  interfacesLost_ = !present;
  log(std::string("T4R-180: network under the tunnel ") + (present ? "back" : "LOST") +
      " (status=" + nameOf(status()) + ")");
  publishNetworkLost();
  if (present) scheduleRedial("the network is back");
}

// Probes run from the first connected state on. A passing connecting state leaves the watch alone,
// and other states end it and forget what it had found.
void HomeCubit::updateReachWatch(VpnConnectionState s) {
  switch (s) {
    case VpnConnectionState::connected:
      if (!reachTimer_.isActive()) {
        // Each new watch gets its own number, which its probes carry along.
        const uint64_t generation = ++reachGeneration_;
        reachTimer_ = Timer::periodic(kReachProbeInterval, [weak = weakMe(), generation] {
          if (auto c = weak.lock()) unawaited(c->reachProbe(generation));
        });
      }
      break;
    case VpnConnectionState::connecting:
      break;
    default:
      reachTimer_.cancel();
      reach_.misses = 0;
      // A loss found by probing belongs to the tunnel that has gone, so it is withdrawn. A loss of
      // the interfaces is separate and stays.
      if (reach_.lost) {
        reach_.lost = false;
        publishNetworkLost();
      }
  }
}

toolkit::Future<void> HomeCubit::reachProbe(uint64_t generation) {
  auto self = me();
  // Suppose a probe of watch 1 is still waiting when the tunnel drops and comes back as watch 2.
  // The timer is active again, so only the comparison of 1 with 2 discards the late answer.
  const bool reaches = co_await ports_.reachableThroughTunnel();
  // A probe of a watch that has ended since (or was replaced) says nothing about this one.
  if (isClosed() || !reachTimer_.isActive() || generation != reachGeneration_) co_return;
  const home_rules::ReachStep step = home_rules::AfterReachProbe(reach_, reaches);
  reach_ = step.next;
  if (step.regained) log("T4R-180: traffic gets through the tunnel again");
  if (step.lostNow) {
    log("T4R-180: " + std::to_string(reach_.misses) + " probes in a row got nowhere → no internet");
  }
  publishNetworkLost();
}

// Joins the two sources of loss into the one flag on the screen and emits only when it changes, so
// callers may call it after any step.
void HomeCubit::publishNetworkLost() {
  if (isClosed()) return;
  const bool lost = home_rules::NoInternet(interfacesLost_, reach_.lost);
  if (lost == state().networkLost) return;
  log("T4R-180: no internet=" + toolkit::boolText(lost) +
      " (interfaces lost=" + toolkit::boolText(interfacesLost_) +
      ", probe lost=" + toolkit::boolText(reach_.lost) + ", status=" + nameOf(status()) + ")");
  update({.networkLost = lost});
}

// ---- No internet ----

void HomeCubit::requestNoInternet(NoInternetPrompt kind) {
  if (isClosed()) return;
  log("Home gate: no internet (" + std::string(name(kind)) + ")");
  // The prompt stands in the state for one emission and is then cleared, so asking for the same
  // kind later is a change again.
  update({.noInternet = kind});
  update({.clearNoInternet = true});
}

toolkit::Future<void> HomeCubit::retryConnection() {
  auto self = me();
  // Taken and cleared in one step, so a request is repeated once. If it fails again for lack of a
  // network, connectTo stores it anew.
  const std::optional<PendingRetry> retry = std::exchange(pendingRetry_, std::nullopt);
  if (retry) {
    log("T4R-179: Try Again → connectTo " + retry->server.name() + " again (refresh=" +
        toolkit::boolText(retry->refresh) + ", status=" + nameOf(status()) + ")");
    co_await connectTo(retry->server, retry->refresh);
  } else if (live()) {
    log("T4R-179: Try Again with the tunnel " + nameOf(status()) +
        " → nothing to retry, and not a reason to turn it off");
  } else {
    log("T4R-179: Try Again → the Connect button's dial again");
    co_await toggleConnection();
  }
}

toolkit::Future<void> HomeCubit::recheckConnection() {
  auto self = me();
  const bool online = co_await ports_.hasConnection();
  if (isClosed()) co_return;
  if (online) {
    co_await loadServers();
  } else {
    requestNoInternet(NoInternetPrompt::onOpen);
  }
}

// ---- Categories ----

std::optional<VpnServer> HomeCubit::categoryTarget(VpnCategory category) const {
  // Picks the first server in the category's country, else the first of the list. Gaming looks for
  // DE; in a list of only US and SG servers it gets the front one.
  const auto& servers = state().servers;
  if (servers.empty()) return std::nullopt;
  const char* country = nullptr;
  switch (category) {
    case VpnCategory::streaming:
      country = "US";
      break;
    case VpnCategory::gaming:
      country = "DE";
      break;
    case VpnCategory::business:
      country = "SG";
      break;
    default:
      break;
  }
  if (country) {
    auto it = std::find_if(servers.begin(), servers.end(), [country](const VpnServer& s) {
      // A std::string compared with a C string compares the characters, not the pointers.
      return upper(s.countryCode()) == country;
    });
    if (it != servers.end()) return *it;
  }
  return servers.front();
}

void HomeCubit::selectCategory(VpnCategory category) {
  if (isClosed() || category == state().selectedCategory) return;
  const std::optional<VpnServer> target = categoryTarget(category);
  const std::optional<VpnServer> current = state().selectedServer;
  const bool connected = status() == VpnConnectionState::connected;
  log("T4R-79: category " + std::string(name(category)) +
      " (connected=" + toolkit::boolText(connected) + " current=" + nameOr(current, "none") +
      " target=" + nameOr(target, "none") + ")");
  // A switch would interrupt a running tunnel, so it is only asked about, and only when the server
  // really differs. Category and selection stay unchanged until the answer; the prompt carries all
  // that confirmCategorySwitch needs.
  if (connected && current && target && current->id() != target->id()) {
    log("T4R-79: asking to switch " + current->name() + " → " + target->name());
    update({.switchPrompt = SwitchServerPrompt{*current, *target, category}});
    update({.clearSwitchPrompt = true});
    return;
  }
  applyCategory(category, target);
}

// The target is empty when no servers are loaded. The category is still recorded, and nothing is
// written to the preferences.
void HomeCubit::applyCategory(VpnCategory category, const std::optional<VpnServer>& target) {
  update({.selectedServer = target, .selectedCategory = category});
  if (target) storeSelection(*target);
}

toolkit::Future<void> HomeCubit::confirmCategorySwitch(SwitchServerPrompt prompt) {
  auto self = me();
  log("T4R-79: switch confirmed → " + prompt.target.name());
  applyCategory(prompt.category, prompt.target);
  co_await connectTo(prompt.target);
}

// Nothing has to be undone, since selectCategory changed neither category nor server before
// asking.
void HomeCubit::cancelCategorySwitch(const SwitchServerPrompt& prompt) {
  log("T4R-79: switch cancelled, staying on " + prompt.current.name());
}

// ---- Servers and the selection ----

void HomeCubit::storeSelection(const VpnServer& server) {
  // The store writes at once and reports failures itself; the selection is kept in memory.
  preferences_->setSelectedServer(server.id()).ignore();
}

std::optional<VpnServer> HomeCubit::restoreSelection(const std::vector<VpnServer>& list) const {
  const std::optional<int64_t> id = preferences_->selectedServerId();
  if (!id) return std::nullopt;
  // An id counts only together with the host it was stored for, so one saved under another host is
  // not matched against this list.
  if (preferences_->selectedServerHost() != std::string(PreferencesDataSource::kServerHost)) {
    return std::nullopt;
  }
  auto it =
      std::find_if(list.begin(), list.end(), [&](const VpnServer& s) { return s.id() == *id; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

// A failed fetch is logged and leaves the state alone; the caller gets no error. onInit and
// recoverServers therefore look at state().servers to learn whether there is a list.
toolkit::Future<void> HomeCubit::loadServers() {
  auto self = me();
  std::vector<VpnServer> list;
  try {
    list = co_await repository_->fetchServers();
  } catch (...) {
    log("loadServers failed: " + toolkit::describeError(std::current_exception()));
    co_return;
  }
  if (isClosed()) co_return;
  // Looked up before the list is moved into the state on the next line.
  std::optional<VpnServer> restored = restoreSelection(list);
  update({.servers = std::move(list), .selectedServer = std::move(restored)});
}

// The stored selection overrules the one on screen when the tunnel comes up. This can happen
// before the list has loaded, so the repository's cached servers stand in for it.
void HomeCubit::adoptSelection() {
  const std::vector<VpnServer>& list =
      state().servers.empty() ? repository_->cachedServers() : state().servers;
  const std::optional<VpnServer> restored = restoreSelection(list);
  if (!restored) return;
  const std::optional<VpnServer>& selected = state().selectedServer;
  if (selected && selected->id() == restored->id()) return;
  log("T4R-104: tunnel is up on " + restored->name() + " — adopting it over " +
      nameOr(selected, "no selection"));
  update({.selectedServer = *restored});
}

// Returns true when the reloaded list has servers. On an empty list it raises the error itself, so
// the caller just stops.
toolkit::Future<bool> HomeCubit::recoverServers() {
  auto self = me();
  std::string extension;
  try {
    extension = co_await repository_->refreshExtensionStatus();
  } catch (...) {
    // Read only for the log line below, where an unknown status shows as empty.
    extension.clear();
  }
  if (isClosed()) co_return false;
  log("T4R-197: Connect with no server (servers=" + std::to_string(state().servers.size()) +
      ") → extension status=" + (extension.empty() ? std::string("n/a") : extension));
  co_await loadServers();
  if (isClosed()) co_return false;
  const std::size_t n = state().servers.size();
  log("T4R-197: server list re-read → " + std::to_string(n) + " server(s) " +
      (n > 0 ? "→ connecting" : "→ telling the person"));
  if (n == 0) {
    update({.failure = VpnFailure(VpnFailureStage::catalog, "", "",
                                  "T4R-197: no server list on Connect")});
    pulse({.showError = true}, {.showError = false});
  }
  co_return n > 0;
}

// ---- Session clock ----

int64_t HomeCubit::sessionElapsedSeconds() const {
  // Worked out from the stored start and the current time, not by counting ticks, so lost ticks do
  // not distort it.
  return home_rules::SessionSeconds(preferences_->sessionStartedAt(), AppClock::current()->now());
}

void HomeCubit::startSessionClock() {
  // Connected can be applied more than once; the old timer goes first so that only one ticks.
  sessionTimer_.cancel();
  // A recorded start means the session is still the same one, so the count continues. With a start
  // 90 seconds ago it shows 90, not 0.
  const auto started = preferences_->sessionStartedAt();
  if (!started) {
    log("T4R-102: session clock started (no previous session recorded)");
    preferences_->setSessionStartedAt(AppClock::current()->now()).ignore();
    update({.sessionSeconds = 0});
  } else {
    const int64_t elapsed = sessionElapsedSeconds();
    const int64_t startedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(started->time_since_epoch()).count();
    log("T4R-102: session clock resumed at " + std::to_string(elapsed) + "s (tunnel up since " +
        std::to_string(startedMs) + ")");
    update({.sessionSeconds = elapsed});
  }
  sessionTimer_ = Timer::periodic(kSessionTick, [weak = weakMe()] {
    if (auto c = weak.lock()) c->onSessionTick();
  });
}

void HomeCubit::onSessionTick() {
  if (isClosed()) return;
  update(
      {.sessionSeconds = home_rules::SessionTick(
           preferences_->sessionStartedAt(), AppClock::current()->now(), state().sessionSeconds)});
}

// Without reset only the ticking stops. The stored start remains, and startSessionClock resumes
// from it at the next connected state.
void HomeCubit::stopSessionClock(bool reset) {
  sessionTimer_.cancel();
  if (!reset) return;
  preferences_->clearSessionStartedAt().ignore();
  update({.sessionSeconds = 0});
}

void HomeCubit::onAppResumed() {
  // Applies only while a session is being counted. With 40 seconds on screen and 100 elapsed, the
  // drift is 60 and the display jumps to 100.
  if (isClosed() || !sessionTimer_.isActive() || !preferences_->sessionStartedAt()) return;
  const int64_t elapsed = sessionElapsedSeconds();
  const int64_t shown = state().sessionSeconds;
  log("T4R-127: foreground session resync → " + std::to_string(elapsed) + "s (displayed " +
      std::to_string(shown) + "s, drift " + std::to_string(elapsed - shown) + "s)");
  update({.sessionSeconds = elapsed});
}

// ---- Update offer, sharing, close ----

void HomeCubit::offerUpdate() {
  // The port is optional; without it no update is offered.
  if (!ports_.updateStatus) return;
  const UpdateStatus status = ports_.updateStatus();
  const home_rules::UpdateOffer offer =
      home_rules::OfferUpdate(status, preferences_->updatePromptedBuild());
  if (offer == home_rules::UpdateOffer::none) return;
  if (offer == home_rules::UpdateOffer::alreadyOffered) {
    log("update: build " + std::to_string(status.latestBuild) +
        " already offered — not asking again");
    return;
  }
  log("T4R-124 update: offering " + status.latestVersion + " (build " +
      std::to_string(status.latestBuild) +
      ") — this build still runs, so the prompt is dismissible");
  // The build is remembered before the prompt is emitted, so the same build is not offered again
  // at the next start.
  preferences_->setUpdatePromptedBuild(status.latestBuild).ignore();
  update({.updateAvailable = status});
  update({});
}

toolkit::Future<void> HomeCubit::shareApp(std::string text, std::optional<ShareOrigin> origin) {
  // Without a share port the caller gets a future that is already complete and can await it as
  // usual.
  if (!ports_.share) return toolkit::makeReadyFuture();
  return ports_.share(std::move(text), origin);
}

// Timers and subscriptions end before the base class closes, so they bring in no new work. A
// coroutine still waiting holds its own reference and stops at its isClosed check.
toolkit::Future<void> HomeCubit::close() {
  sessionTimer_.cancel();
  errorGrace_.cancel();
  redialTimer_.cancel();
  disconnectHold_.cancel();
  reachTimer_.cancel();
  stateSubscription_.cancel();
  networkSubscription_.cancel();
  return Cubit::close();
}

}  // namespace kelbo::app
