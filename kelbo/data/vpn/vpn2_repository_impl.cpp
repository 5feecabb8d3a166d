/*
 * Runs WireGuard dials through a tunnel service and turns the service's state snapshots into one
 * published connection state. Snapshots take two paths: the repository's own listener feeds
 * onVpn2State, which publishes, while a listener and a poll belonging to each dial feed consider,
 * which decides how that dial ends. Dials are numbered, and the counters of started and cancelled
 * dials keep a superseded or stopped one from overwriting the shared flags, the last failure or
 * the pending server of a newer one. fetchServers fills the chain list that connectChain checks,
 * so it has to run first for a two-country route.
 */
#include "kelbo/data/vpn/vpn2_repository_impl.h"

#include <algorithm>
#include <stdexcept>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/log_text.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

namespace {

using toolkit::Future;
using tunnel_client::Vpn2Failure;
using tunnel_client::Vpn2State;

void log(const std::string& line) { core::CrashLog::write(line); }
std::string describe(std::exception_ptr e) { return toolkit::describeError(e); }

// Whole seconds, rounded down, for comparison with the updatedAt stamps of the states in consider.
int64_t unixSeconds() {
  const auto now = toolkit::AppClock::current()->now();
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Outcome shared by the three ways a start can fail here: the platform refuses it, no state
// arrives in time, or the tunnel stops without a result.
constexpr const char* kStartFailed = "C_EXTENSION_START_FAILED";

}  // namespace

// One running dial. Owned by its connection step; the state listener, the poll and the 15 s
// timer only hold weak references, and all three end with it.
struct Vpn2RepositoryImpl::Dial {
  int64_t n = 0;
  int64_t startSeconds = 0;
  // Completed at most once, so each writer checks isCompleted first. An empty value means the
  // tunnel is up or the dial is no longer current; otherwise it holds the failure.
  toolkit::Completer<std::optional<Vpn2Failure>> slot;
  // Once the system has been active, a later inactive state means the tunnel stopped; before that,
  // inactive is just the time before the start.
  bool sawActive = false;
  // Set by an active or recent state; it keeps the 15 s timer from declaring the start dead.
  bool sawOwnState = false;
  // Attempt id of the last ignored cancellation, so that polling the same state again does not log
  // it again.
  std::string lastCancelledLogged;
  toolkit::StreamSubscription stateSubscription;
  toolkit::Timer poll;
  toolkit::Timer ownStateTimer;

  void stop() {
    poll.cancel();
    ownStateTimer.cancel();
    stateSubscription.cancel();
  }
};

Vpn2RepositoryImpl::Vpn2RepositoryImpl(std::shared_ptr<Vpn2TunnelService> tunnel,
                                       std::shared_ptr<PreferencesDataSource> preferences)
    : tunnel_(std::move(tunnel)), preferences_(std::move(preferences)) {}

Vpn2RepositoryImpl::~Vpn2RepositoryImpl() = default;

toolkit::Stream<VpnConnectionState> Vpn2RepositoryImpl::observeState() {
  listen();
  return states_.stream();
}

void Vpn2RepositoryImpl::publish(VpnConnectionState state, int64_t at) {
  // Marks every syncState call still waiting, so that it can tell its answer is older than what
  // was published. If 105 is published during the call, an answer stamped 103 is dropped.
  for (auto& [call, since] : stateCalls_) {
    since.published = true;
    since.newestAt = std::max(since.newestAt, at);
  }
  lastState_ = state;
  states_.add(state);
}

void Vpn2RepositoryImpl::listen() {
  // Several entry points call this, and one active subscription is enough; a second would publish
  // each state twice.
  if (daemonSubscription_.isActive()) return;
  // The subscription is a member, so a strong reference in its callback would keep the repository
  // alive for good. This also requires the repository to be owned by a shared_ptr.
  std::weak_ptr<Vpn2RepositoryImpl> weak = weak_from_this();
  daemonSubscription_ = tunnel_->states().listen(
      [weak](const Vpn2State& s) {
        if (auto self = weak.lock()) self->onVpn2State(s);
      },
      [](std::exception_ptr e) { log("T4R-174: vpn2 state stream error: " + describe(e)); });
}

void Vpn2RepositoryImpl::onVpn2State(const Vpn2State& s) {
  if (s.isUp()) {
    live_ = true;
    // The up state can arrive before dial() resumes. Whichever comes first records the server and
    // empties pendingServer_, so it is recorded once. After a disconnect the two counters are
    // equal and nothing is recorded.
    if (pendingServer_ && dialsCancelled_ < dialsStarted_) noteDialled("holder up");
    publish(VpnConnectionState::connected, s.updatedAt());
    return;
  }
  // Until a dial, an up state or a resync has set the flag, busy and down states concern no tunnel
  // of interest and are not published.
  if (!live_) return;
  if (s.isBusy()) {
    publish(VpnConnectionState::connecting, s.updatedAt());
  } else if (s.system() == "disconnecting") {
    publish(VpnConnectionState::disconnecting, s.updatedAt());
  } else if (!dialling_ && !s.systemActive()) {
    // A failed phase that carries a failure is published as an error, any other end as a plain
    // disconnect. While a dial runs this branch is skipped, since the system is normally inactive
    // before the tunnel starts.
    const bool died = s.phase() == "failed" && s.failure().has_value();
    if (died) lastFailure_ = fromVpn2(*s.failure());
    log("T4R-174: WireGuard tunnel is down (died=" + toolkit::boolText(died) +
        " requested=" + toolkit::boolText(stopRequested_) + ") " + s.toString());
    // Cleared so that repeated down states publish the end once.
    live_ = false;
    publish(died ? VpnConnectionState::error : VpnConnectionState::disconnected, s.updatedAt());
  }
}

Future<VpnConnectionState> Vpn2RepositoryImpl::syncState() {
  auto self = shared_from_this();
  listen();
  // The answer is the daemon as it was when it answered. A state published while the call was
  // out stays when it may be newer: one of the repository's own (a dial, a stop), or a notice
  // that the daemon stamped later than the answer; with no answer, anything published.
  const uint64_t call = ++stateCallsStarted_;
  // Registered before the wait, since publish can only mark calls that are already in the map.
  stateCalls_[call] = StateCallSince{};
  // Removes the entry on every way out, exceptions included. The raw pointer holds because self is
  // declared earlier and is therefore destroyed later.
  struct Forget {
    Vpn2RepositoryImpl* repo;
    uint64_t call;
    ~Forget() { repo->stateCalls_.erase(call); }
  } forget{this, call};
  const std::optional<Vpn2State> s = co_await tunnel_->state();
  const StateCallSince since = stateCalls_[call];
  // Strictly older answers lose: with a newest stamp of 120, an answer of 118 keeps the published
  // state, while one of 120 is used.
  if (since.published && (!s || s->updatedAt() < since.newestAt)) {
    log("T4R-174: resync → " + (s ? s->system() : std::string("no answer")) +
        " is older than the state published meanwhile (" + std::string(name(lastState_)) +
        ") → kept");
    co_return lastState_;
  }
  if (s && (s->isUp() || s->isBusy())) {
    // A tunnel found already running must pass the gate in onVpn2State, or its later end would
    // never be published.
    live_ = true;
    const auto result = s->isUp() ? VpnConnectionState::connected : VpnConnectionState::connecting;
    log("T4R-174: resync → WireGuard tunnel is " + std::string(name(result)) + " (" +
        s->toString() + ")");
    if (result != lastState_) publish(result, s->updatedAt());
    co_return result;
  }
  log("T4R-174: resync → vpn2=" + (s ? s->system() : std::string("unknown")));
  // During a dial an inactive or absent answer says nothing about the outcome, which the dial
  // itself will settle.
  if (dialling_) co_return lastState_;
  if (lastState_ != VpnConnectionState::disconnected) {
    publish(VpnConnectionState::disconnected, s ? s->updatedAt() : kOwnAction);
  }
  co_return VpnConnectionState::disconnected;
}

Future<void> Vpn2RepositoryImpl::connect(VpnServer server) { return dial(std::move(server), ""); }

// Runs one numbered dial. A VpnConnectException reaches the caller only while the dial is current;
// a superseded dial logs its outcome and returns normally.
Future<void> Vpn2RepositoryImpl::dial(VpnServer server, std::string entry) {
  auto self = shared_from_this();
  listen();
  lastFailure_.reset();
  // Taken before the first wait, so a newer call makes this dial stale at once. When dial 2 starts
  // while dial 1 waits, the result of dial 1 is merely logged.
  const int64_t n = ++dialsStarted_;
  pendingServer_ = server;
  dialling_ = true;
  const bool killSwitch = preferences_->killSwitchEnabled();
  const std::string iso = tunnel_client::upperAscii(server.countryCode());
  std::string line = "T4R-174: connect " + iso;
  if (!entry.empty()) line += " via " + entry;
  log(line + " killSwitch=" + toolkit::boolText(killSwitch));

  std::exception_ptr raise;
  try {
    const auto failure = co_await connectWireGuard(n, iso, killSwitch, entry);
    if (!isCurrent(n)) {
      log("T4R-186: dial #" + std::to_string(n) + " superseded (latest=#" +
          std::to_string(dialsStarted_) + " cancelled≤#" + std::to_string(dialsCancelled_) +
          ") → its outcome " + (failure ? failure->outcome() : std::string("ok")) +
          " is not reported");
    } else if (failure) {
      // Caught just below, so that returned failures and refusals thrown by connectWireGuard share
      // one path.
      throw VpnConnectException(fromVpn2(*failure));
    } else if (pendingServer_ && *pendingServer_ == server) {
      noteDialled("dial returned");
    }
  } catch (const VpnConnectException& e) {
    // A stale dial leaves the pending server alone: it may be a newer dial's, of the same id.
    if (isCurrent(n)) {
      if (pendingServer_ && *pendingServer_ == server) pendingServer_.reset();
      lastFailure_ = e.failure();
      log("T4R-174: connect failed: " + e.failure().toString());
      raise = std::current_exception();
    } else {
      log("T4R-186: dial #" + std::to_string(n) + " superseded → dropping its " +
          e.failure().toString());
    }
  } catch (...) {
    raise = std::current_exception();
  }
  // Compares with the newest number and not with isCurrent: after a disconnect the newest dial is
  // cancelled but must still clear the flag, whereas an older dial must leave it to the newer one.
  if (n == dialsStarted_) dialling_ = false;
  if (isCurrent(n)) toolkit::unawaited(tunnel_->flush());
  // Rethrown last, so that the flag is cleared and the flush started on failure too.
  if (raise) std::rethrow_exception(raise);
}

// Returns no value when the tunnel is up or the dial has gone stale, and a failure when the start
// or the tunnel failed. Throws VpnConnectException where the extension, the profile store or a
// refused prompt blocks the start.
Future<std::optional<Vpn2Failure>> Vpn2RepositoryImpl::connectWireGuard(int64_t n, std::string iso,
                                                                        bool killSwitch,
                                                                        std::string entry) {
  auto self = shared_from_this();
  // Set before the start so that this dial's busy states pass the gate in onVpn2State.
  live_ = true;
  auto d = std::make_shared<Dial>();
  d->n = n;
  d->startSeconds = unixSeconds();
  // Ends the listener, the poll and the timer on every exit, including a throw.
  struct StopOnExit {
    std::shared_ptr<Dial> d;
    ~StopOnExit() { d->stop(); }
  } stopOnExit{d};

  const std::weak_ptr<Vpn2RepositoryImpl> weak = self;
  const std::weak_ptr<Dial> weakDial = d;
  // Listening and polling begin before the start is requested, so that a state sent during the
  // start is not missed.
  d->stateSubscription = tunnel_->states().listen([weak, weakDial](const Vpn2State& s) {
    auto repo = weak.lock();
    auto dial = weakDial.lock();
    if (repo && dial) repo->consider(*dial, s);
  });
  // The inner coroutine takes the weak pointers as parameters because its frame keeps those across
  // a wait; captures would die with the temporary lambda.
  d->poll = toolkit::Timer::periodic(kPollInterval, [weak, weakDial] {
    // Polled states go to this dial only, never to the published state.
    [](std::weak_ptr<Vpn2RepositoryImpl> weak, std::weak_ptr<Dial> weakDial) -> Future<void> {
      auto repo = weak.lock();
      if (!repo) co_return;
      const auto s = co_await repo->tunnel_->state();
      // Locked after the wait, so an answer that arrives once the dial has ended is dropped.
      auto dial = weakDial.lock();
      if (s && dial) repo->consider(*dial, *s);
    }(weak, weakDial)
                                                                                    .ignore();
  });
  publish(VpnConnectionState::connecting);

  auto work = tunnel_->connect(iso, entry, killSwitch);
  // The start can outlive the timeout below; a late error then has no one waiting for it.
  work.ignore();
  std::exception_ptr startError;
  try {
    co_await toolkit::withTimeout(work, kStartCap, std::nullopt,
                                  std::string("vpn2Connect did not answer"));
  } catch (...) {
    startError = std::current_exception();
  }
  if (startError) {
    // Refusals are thrown and other start errors are returned as a failure, so the saved exception
    // is rethrown here to sort it by type.
    std::optional<VpnConnectException> refused;
    std::optional<Vpn2Failure> failed;
    try {
      std::rethrow_exception(startError);
    } catch (const tunnel_client::Vpn2ExtensionNotReady& e) {
      log("T4R-174: the system extension is " + e.status() +
          " → asking the person to finish installing it");
      // Any status other than the two named ones, needsApproval for instance, leads to the
      // approval stage.
      const VpnFailureStage stage =
          e.status() == "moveToApplications"   ? VpnFailureStage::moveToApplications
          : e.status() == "serviceUnavailable" ? VpnFailureStage::serviceUnavailable
                                               : VpnFailureStage::extensionApproval;
      refused.emplace(VpnFailure(stage, "C_EXTENSION_NOT_READY", "", e.status()));
    } catch (const tunnel_client::Vpn2ProfileStuck&) {
      log("T4R-174: the system VPN profile store does not answer → telling the person to remove "
          "the VPN configuration or restart");
      refused.emplace(VpnFailure(VpnFailureStage::profileStuck, "C_PROFILE_STUCK", "", ""));
    } catch (const tunnel_client::Vpn2PermissionDenied&) {
      log("T4R-174: the person refused the VPN configuration prompt");
      refused.emplace(VpnFailure(VpnFailureStage::permission, "C_VPN_PERMISSION_DENIED", "", ""));
    } catch (...) {
      // Unfinished work means the exception is the timeout's and not a refusal.
      if (!work.isDone()) {
        log("T4R-175: the native start did not answer in 120 s → treating it as a failed start");
      }
      const std::string error = describe(std::current_exception());
      log("T4R-174: the start was refused by the platform: " + error);
      // The live flag stays set: the next idle or failed state then publishes the end.
      failed = Vpn2Failure(kStartFailed, "start", "", error, "");
    }
    if (refused) {
      if (isCurrent(n)) live_ = false;
      throw std::move(*refused);  // NOLINT(cert-err60-cpp): caught by reference, never copied
    }
    co_return failed;
  }

  // Armed after the start has returned, so time spent inside the start call does not count towards
  // the 15 s.
  d->ownStateTimer = toolkit::Timer::oneShot(kOwnStateWindow, [weakDial] {
    auto dial = weakDial.lock();
    if (!dial || dial->slot.isCompleted() || dial->sawOwnState) return;
    log("T4R-174: nothing from the tunnel holder 15 s after the start → the extension did not "
        "start");
    dial->slot.complete(Vpn2Failure(kStartFailed, "start", "",
                                    "no state from the tunnel holder 15 s after the start", ""));
  });
  std::optional<Vpn2Failure> result;
  try {
    result = co_await toolkit::withTimeout(d->slot.future(), kResultCap);
  } catch (const toolkit::TimeoutException&) {
    result =
        Vpn2Failure("X_UNKNOWN", "handshake", "", "no result from the tunnel holder in 170 s", "");
  }
  d->ownStateTimer.cancel();
  // A dial that is no longer current leaves the newer dial's flag alone.
  if (result && isCurrent(n)) live_ = false;
  co_return result;
}

// Decides from one snapshot whether the dial is over. The order matters: staleness first, then up,
// then an ignored cancellation, then a failure, and last a stop without a result.
void Vpn2RepositoryImpl::consider(Dial& d, const Vpn2State& s) {
  if (d.slot.isCompleted()) return;
  if (!isCurrent(d.n)) {
    d.slot.complete(std::nullopt);
    return;
  }
  // The slack absorbs small clock differences. If it were 5, a dial begun at 1000 would take a
  // stamp of 995 as its own and 994 as left over from before.
  const bool fresh = s.updatedAt() >= d.startSeconds - kFreshSlackSeconds;
  if (s.systemActive()) d.sawActive = true;
  if (s.systemActive() || fresh) d.sawOwnState = true;
  if (s.isUp()) {
    d.slot.complete(std::nullopt);
    return;
  }
  const bool failed = s.phase() == "failed" && s.failure().has_value();
  // Returns before the stop check below, so an inactive state carrying an earlier dial's
  // cancellation does not end this one.
  if (failed && s.failure()->outcome() == "C_CANCELLED") {
    const std::string attempt =
        s.failure()->attemptId().empty() ? s.attemptId() : s.failure()->attemptId();
    if (attempt != d.lastCancelledLogged) {
      d.lastCancelledLogged = attempt;
      log("T4R-186: dial #" + std::to_string(d.n) + " ignores C_CANCELLED of attempt " + attempt +
          " (" + s.failure()->text() + ") — an earlier dial's end");
    }
    return;
  }
  // An old failure is not taken as this dial's result, but the state still goes on to the stop
  // check.
  if (failed && fresh) {
    d.slot.complete(*s.failure());
    return;
  }
  if (d.sawActive && !s.systemActive()) {
    d.slot.complete(Vpn2Failure(kStartFailed, "start", "",
                                "the tunnel holder stopped without a result (system=" + s.system() +
                                    " phase=" + s.phase() + ")",
                                s.attemptId()));
  }
}

void Vpn2RepositoryImpl::noteDialled(const std::string& reason) {
  // Emptied before anything is written, so a second caller finds no server and returns.
  auto server = std::exchange(pendingServer_, std::nullopt);
  if (!server) return;
  log("T4R-191: tunnel up on " + server->countryCode() + " (id=" + std::to_string(server->id()) +
      ") → recorded as the current server (" + reason + ")");
  preferences_->setLastServerId(server->id()).ignore();
  preferences_->setLastServerHost().ignore();
  preferences_->setSelectedServer(server->id()).ignore();
}

VpnFailure Vpn2RepositoryImpl::fromVpn2(const Vpn2Failure& f) {
  const std::string& outcome = f.outcome();
  const std::string& stage = f.stage();
  VpnFailureStage mapped = VpnFailureStage::unknown;
  // Two outcomes are tested before the permission outcome, and all three before the stage:
  // C_CLOCK_SKEW at stage handshake becomes clock, not handshake. An unmatched pair ends as
  // unknown but keeps its outcome text.
  if (outcome == "C_CLOCK_SKEW") {
    mapped = VpnFailureStage::clock;
  } else if (outcome == "C_DEVICE_OFFLINE") {
    mapped = VpnFailureStage::offline;
    // A refused prompt and a failed "profile" stage both end as the permission stage; each
    // keeps its place in the order of precedence.
  } else if (outcome == "C_VPN_PERMISSION_DENIED") {  // NOLINT(bugprone-branch-clone)
    mapped = VpnFailureStage::permission;
  } else if (stage == "catalog") {
    mapped = VpnFailureStage::catalog;
  } else if (stage == "node") {
    mapped = VpnFailureStage::node;
  } else if (stage == "access") {
    mapped = VpnFailureStage::access;
  } else if (stage == "profile") {
    mapped = VpnFailureStage::permission;
  } else if (stage == "start") {
    mapped = VpnFailureStage::start;
  } else if (stage == "other-vpn") {
    mapped = VpnFailureStage::otherVpn;
  } else if (stage == "handshake") {
    mapped = VpnFailureStage::handshake;
  } else if (stage == "dns") {
    mapped = VpnFailureStage::dns;
  }
  return VpnFailure(mapped, outcome, f.attemptId(), f.text());
}

Future<void> Vpn2RepositoryImpl::connectChain(VpnServer entry, VpnServer exit) {
  auto self = shared_from_this();
  // The list is also empty before fetchServers has filled it, in which case the entry country is
  // dropped.
  if (chains_.empty()) {
    log("T4R-174: Multi Hop entry=" + entry.countryCode() + " → exit=" + exit.countryCode() +
        ": the catalog has no pairs → single tunnel to the exit");
    co_await connect(std::move(exit));
    co_return;
  }
  const std::string e = tunnel_client::upperAscii(entry.countryCode());
  const std::string x = tunnel_client::upperAscii(exit.countryCode());
  // Direction counts: a pair from A to B does not allow B to A. Both sides are upper-cased, so
  // letter case does not.
  const bool allowed = std::any_of(chains_.begin(), chains_.end(), [&](const VpnChain& c) {
    return tunnel_client::upperAscii(c.entry.countryCode()) == e &&
           tunnel_client::upperAscii(c.exit.countryCode()) == x;
  });
  log("T4R-174: Multi Hop chain " + e + " → " + x + " allowed=" + toolkit::boolText(allowed));
  // Refused before dial() takes a number, so a dial already running stays current.
  if (!allowed) {
    VpnFailure failure(VpnFailureStage::node, "C_CONFIG_INVALID", "",
                       "no chain between these countries");
    lastFailure_ = failure;
    throw VpnConnectException(std::move(failure));
  }
  co_await dial(std::move(exit), e);
}

Future<void> Vpn2RepositoryImpl::disconnect(std::string reason) {
  auto self = shared_from_this();
  log("T4R-174: disconnect reason=" + reason + " active=" + toolkit::boolText(live_) +
      " connecting=" + toolkit::boolText(dialling_));
  // Done before the wait, so that every dial so far is stale while the stop runs. With three dials
  // started, 1 to 3 are cancelled and the next one, 4, is current.
  dialsCancelled_ = dialsStarted_;
  pendingServer_.reset();
  stopRequested_ = true;
  bool stuck = false;
  try {
    co_await tunnel_->disconnect(reason);
  } catch (const tunnel_client::Vpn2ProfileStuck&) {
    stuck = true;
  }
  // The stop did not go through, so live_ is kept and no disconnected state is published.
  if (stuck) {
    stopRequested_ = false;
    throw VpnConnectException(VpnFailure(VpnFailureStage::profileStuck, "C_PROFILE_STUCK", "", ""));
  }
  stopRequested_ = false;
  live_ = false;
  // A down state arriving during the wait may already have published the end.
  if (lastState_ == VpnConnectionState::disconnected) co_return;
  log("T4R-174: stop complete → publishing disconnected");
  publish(VpnConnectionState::disconnected);
}

// Errors and timeouts are logged and swallowed, so a caller can await this without handling a
// failure.
Future<void> Vpn2RepositoryImpl::releaseAccess() {
  auto work = tunnel_->release();
  work.ignore();
  try {
    co_await toolkit::withTimeout(work, kReleaseCap);
    log("T4R-174: access released on the server (or left to expire)");
  } catch (...) {
    log("T4R-174: release did not answer in time (" + describe(std::current_exception()) +
        ") → left to expire");
  }
}

Future<std::vector<VpnServer>> Vpn2RepositoryImpl::fetchServers() {
  auto self = shared_from_this();
  // Once filled, the list is kept and the catalog is not asked again; a failed or empty read
  // leaves it empty, so the next call retries.
  if (!servers_.empty()) co_return servers_;
  listen();
  const tunnel_client::Vpn2Catalog catalog = co_await tunnel_->catalog(false);
  if (catalog.countries().empty()) {
    const std::string why = catalog.error().value_or("empty");
    log("T4R-174: NO catalog (" + why + ")");
    // Checked again because another call may have filled the list during the wait.
    if (servers_.empty()) throw std::runtime_error("no VPN2 catalog: " + why);
    co_return servers_;
  }
  std::vector<VpnServer> servers;
  std::string codes;
  for (const auto& c : catalog.countries()) {
    servers.push_back(VpnServer::fromIso(c.iso()));
    if (!codes.empty()) codes += " ";
    codes += servers.back().countryCode();
  }
  // Stored before the chains are built, since find searches servers_ and returns pointers into it.
  // Nothing below suspends or changes the list while they are in use.
  servers_ = servers;
  log("T4R-174: servers from catalog v" + std::to_string(catalog.version()) + ": " + codes);

  auto find = [&](const std::string& iso) -> const VpnServer* {
    const std::string code = tunnel_client::upperAscii(iso);
    for (const auto& s : servers_) {
      if (s.countryCode() == code) return &s;
    }
    return nullptr;
  };
  std::vector<VpnChain> chains;
  std::string pairs;
  for (const auto& c : catalog.chains()) {
    const VpnServer* entry = find(c.entry());
    const VpnServer* exit = find(c.exit());
    // A pair naming a country outside the server list is left out, as there is no server to dial.
    if (!entry || !exit) continue;
    chains.push_back(VpnChain{*entry, *exit});
    if (!pairs.empty()) pairs += " ";
    pairs += entry->countryCode() + "→" + exit->countryCode();
  }
  chains_ = std::move(chains);
  log("T4R-174: Multi Hop chains from the catalog: " +
      (pairs.empty() ? std::string("none (facade)") : pairs));
  co_return servers_;
}

bool Vpn2RepositoryImpl::extensionNeedsApproval() const {
  // Both statuses mean that the user still has to act in the system settings.
  const auto& status = tunnel_->extensionStatus();
  return status == "needsApproval" || status == "disabled";
}

Future<std::string> Vpn2RepositoryImpl::refreshExtensionStatus() {
  return tunnel_->refreshExtensionStatus();
}

Future<bool> Vpn2RepositoryImpl::needsPermissionExplainer() {
  auto self = shared_from_this();
  // A profile that already exists means the explanation can be skipped.
  const bool needed = !(co_await tunnel_->hasProfile());
  log("T4R-174: permission explainer needed=" + toolkit::boolText(needed));
  co_return needed;
}

Future<void> Vpn2RepositoryImpl::notePermissionExplained() { return tunnel_->note(); }

Future<void> Vpn2RepositoryImpl::openExtensionSettings() {
  return tunnel_->openExtensionSettings();
}

}  // namespace kelbo::app
