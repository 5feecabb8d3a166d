// The health watchdog: every 5 s it reads the tunnel's counters and last handshake and decides
// whether the tunnel is healthy, idle, asleep, suspicious, stale or dead; it brings a stale
// tunnel back softly, on another entry or node, or gives up.
#include <fmt/format.h>

#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/core/session.h"
#include "kelbo-engine/core/time_text.h"

namespace kelbo::core {

namespace {
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Both grace() and markHealthy() add this to the local clock. A tick 11 s later is still inside
// the pause, while one at exactly 12 s is judged again.
constexpr auto kGrace = 12s;
constexpr auto kSuspicionDeadline = 60s;
constexpr auto kRecoveryClimb = 45s;
// The catalog refresh and the climb have separate limits, 75 s and 45 s, and hardRecover holds
// opMu through both. Soft recoveries, wakes and network changes wait for that long at worst, as
// far as the two calls keep to their limits.
constexpr auto kRecoveryCatalog = 75s;
// The bound is inclusive: a handshake 179 s old is left alone after a wake, one of 180 s is
// renewed.
constexpr auto kWakeRehandshakeAge = 180s;
constexpr auto kWakeWait = 6s;
constexpr auto kWakeRetry = 1200ms;
constexpr auto kPathSwitchPause = 60ms;

// The cast drops the fraction, so 1999 ms gives 1.
int64_t Secs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

void Session::grace() {
  std::lock_guard lk(mu);
  w.graceUntil = e.localNow() + kGrace;
}

// Nothing is recovered here. The reason waits in the watch state until a tick turns it into
// kForcedHard, which is held back during a grace and while a hard recovery runs. A second call
// before that replaces the first reason.
void Session::forceHard(const std::string& reason) {
  std::lock_guard lk(mu);
  w.forceHard = reason;
}

// Ends the stale episode by clearing its start and its soft-step count, so the next trouble begins
// again at soft step 1. The new grace keeps the following ticks from judging a tunnel that has
// only just come up.
void Session::markHealthy() {
  std::lock_guard lk(mu);
  w.staleSince = {};
  w.soft = 0;
  w.graceUntil = e.localNow() + kGrace;
}

// The test and the set share one lock, so two callers cannot both get true. Whoever gets true must
// call endHard(). The start time is stamped here, so the spacing between hard recoveries counts
// from the beginning of the last one, not its end.
bool Session::beginHard() {
  std::lock_guard lk(mu);
  if (w.hardRunning) return false;
  w.hardRunning = true;
  w.lastHard = e.localNow();
  return true;
}

void Session::endHard() {
  std::lock_guard lk(mu);
  w.hardRunning = false;
}

void Session::watchTick() {
  auto cur = current();
  if (!cur.tunnel) return;
  const TunnelStats st = cur.tunnel->Stats();
  // Used for the log texts in applyWatch only; being offline does not change a decision.
  const bool offline = e.network().offline;
  std::vector<WatchAction> actions;
  {
    // The state is read, judged and replaced under one lock. Otherwise a grace() or forceHard()
    // arriving in between would be overwritten by step.next.
    std::lock_guard lk(mu);
    auto step = DecideWatch(w, st, e.localNow());
    w = std::move(step.next);
    actions = std::move(step.actions);
  }
  for (const auto& a : actions) applyWatch(a, cur, offline);
}

// The effects of the watchdog's decisions; they run with no session lock held.
void Session::applyWatch(const WatchAction& a, const Current& cur, bool offline) {
  using Kind = WatchAction::Kind;
  // The recovery goes through spawn because it may hold opMu for a long time and the tick should
  // not wait for it. The reason is captured by value, since the action belongs to the tick's own
  // vector.
  auto spawnHard = [this](const std::string& reason) {
    spawn([reason](std::shared_ptr<Session> self) { self->hardRecover(reason); });
  };
  switch (a.kind) {
    case Kind::kAsleep:
      e.log().Infof("T4R-174: watchdog: tick {} late → asleep, not stale: {}", a.reason, a.detail);
      spawn([gap = a.reason](std::shared_ptr<Session> self) { self->onWake(gap); });
      break;
    case Kind::kForcedHard:
      spawnHard(a.reason);
      break;
    case Kind::kHealthy:
      e.log().Infof(
          "watchdog: tunnel on {} [{}] is healthy again (handshake {}s old) after {} soft "
          "recover(s)",
          cur.node.id, cur.path, a.ageS, a.step);
      // Only "recovering" is turned back into "connected", so a phase set by something else in the
      // meantime, such as "failed", stays.
      e.setState([](Vpn2State& s) {
        if (s.phase == "recovering") s.phase = "connected";
      });
      break;
    case Kind::kSuspicion:
      e.log().Warnf(
          "watchdog: suspicion on {} [{}]: handshake {}s old (> {}s), tx grows → re-reading "
          "the catalog",
          cur.node.id, cur.path, a.ageS, Secs(kHealthyBelow));
      // This only starts a catalog check. If the node is gone or changed there, checkCatalog
      // leaves a forced hard recovery for a later tick.
      spawn([](std::shared_ptr<Session> self) {
        self->checkCatalog(self->ctx.WithTimeout(kSuspicionDeadline), "suspicion");
      });
      break;
    case Kind::kRecovering:
      e.setState([](Vpn2State& s) { s.phase = "recovering"; });
      break;
    case Kind::kSoftStep:
      e.rec().Lifecycle("soft-recover", "extension",
                        fmt::format("stale: handshake_age={}s", a.ageS), id, uptime());
      e.log().Warnf(
          "T4R-174: watchdog: stale on {} [{}] (handshake {}s old, tx grows, rx stalled) "
          "→ soft recovery {}/2",
          cur.node.id, cur.path, a.ageS, a.step);
      spawn([step = a.step](std::shared_ptr<Session> self) { self->softRecover(step); });
      break;
    case Kind::kHardAfterSoft:
      spawnHard(a.reason);
      break;
    case Kind::kHardSilent:
      e.log().Warnf(
          "T4R-174: watchdog: no handshake for {}s awake (handshake {}s old) and {} bytes "
          "sent since it, platform offline={} → hard recovery",
          a.awakeS, a.ageS, a.sent, Bool(offline));
      spawnHard(a.reason);
      break;
    case Kind::kIdle:
      e.log().Infof(
          "T4R-174: watchdog: handshake {}s old ({}s awake) but nothing sent since it → "
          "idle, not stale; offline={}",
          a.ageS, a.awakeS, Bool(offline));
      break;
    case Kind::kDeath:
      e.log().Errorf(
          "T4R-174: watchdog: stale since {}s, {} bytes sent with no handshake, platform "
          "offline={} → death",
          a.staleS, a.sent, Bool(offline));
      spawn([reason = a.reason](std::shared_ptr<Session> self) { self->die(reason); });
      break;
  }
}

// Step 1 kicks the tunnel and any other step asks for a new handshake. A failure is only logged,
// because the ticks escalate by themselves: with the last handshake at 0 s, the kick comes at 185
// s, the rehandshake at 205 s and the first hard recovery at 225 s.
void Session::softRecover(int step) {
  std::lock_guard op(opMu);
  std::shared_ptr<TunnelApi> t;
  {
    std::lock_guard lk(mu);
    t = tunnel;
  }
  // Checked after opMu is taken, since the session may have lost its tunnel or been cancelled
  // while this call waited.
  if (!t || ctx.Done()) return;
  base::Status st = step == 1 ? t->Kick() : t->Rehandshake();
  if (!st) e.log().Warnf("soft recovery {} failed to apply: {}", step, st.error().message());
}

std::optional<catalog::Node> Session::findCurrent(const catalog::Catalog& cat,
                                                  const catalog::Node& cur) {
  // A chain is looked up among the engine's candidates rather than in cat.nodes, and must match on
  // both id and via: the same id through another via is a different route. A failed candidates
  // call also gives nullopt.
  if (cur.IsChain()) {
    auto cands = e.candidates(cat, req, {}, false, "");
    if (!cands) return std::nullopt;
    for (const auto& n : *cands) {
      if (n.id == cur.id && n.via == cur.via) return n;
    }
    return std::nullopt;
  }
  for (const auto& n : cat.nodes) {
    if (n.id == cur.id) return n;
  }
  return std::nullopt;
}

std::vector<catalog::Node> Session::recoveryNodes(const catalog::Catalog& cat) {
  std::vector<catalog::Node> out;
  catalog::Node cur;
  {
    std::lock_guard lk(mu);
    cur = node;
  }
  // The current node goes first, in its fresh catalog form, so a changed key or port is picked up.
  // If de-1 has left the catalog, the list starts with the other candidates, such as de-2. It can
  // be empty, and hardRecover handles that.
  if (auto n = findCurrent(cat, cur)) out.push_back(*n);
  auto cands = e.candidates(cat, req, {nodeKey(cur)}, false, cur.country_iso);
  if (cands) out.insert(out.end(), cands->begin(), cands->end());
  return out;
}

// Closes the running attempt, opens a new one, refreshes the catalog and climbs the ladder over
// recoveryNodes(). A failure normally leaves the phase at "recovering" and the stale episode open,
// so later ticks can try again until the watchdog declares death.
void Session::hardRecover(const std::string& reason) {
  std::lock_guard op(opMu);
  {
    std::lock_guard lk(mu);
    if (!tunnel || ctx.Done()) return;
  }
  // opMu already keeps the operations apart; this flag also shows the ticks that a hard recovery
  // is running, so that a forced one keeps waiting.
  if (!beginHard()) return;
  // Clears the flag on each return below. If it stayed set, beginHard() would refuse every later
  // hard recovery.
  struct End {
    Session& s;
    ~End() { s.endHard(); }
  } end{*this};
  auto cur = current();
  e.rec().Lifecycle("session-lost", "extension", reason, id, uptime());
  e.log().Errorf(
      "T4R-174: watchdog: {} on {} → re-reading the catalog and walking the ladder again", reason,
      cur.node.id);
  e.setState([](Vpn2State& s) { s.phase = "recovering"; });
  std::shared_ptr<Attempt> old;
  {
    std::lock_guard lk(mu);
    old = att;
  }
  if (old) e.finish(old, outcome::kDiedWithin60s, "handshake", "", reason);
  auto a = e.newAttempt(e.network().type, req.kill_switch);
  a->SetReason("alt_entry_after_failover");
  {
    // Other threads read the attempt id while this runs, so the attempt is swapped under mu.
    std::lock_guard lk(mu);
    att = a;
    established = {};
  }
  auto cat = e.RefreshCatalog(ctx.WithTimeout(kRecoveryCatalog), false);
  if (!cat) {
    auto c = Engine::classify(cat.error());
    e.finish(a, c.outcome, "catalog", c.code, c.text);
    return;
  }
  a->SetCatalogVersion((*cat)->version);
  e.prepareResolve(*cat, "recovery");
  auto nodes = recoveryNodes(**cat);
  if (nodes.empty()) {
    e.finish(a, outcome::kConfigInvalid, "node", "NO_NODE",
             "no node of this country is left in the catalog");
    return;
  }
  ClimbResult r = climb(*cat, nodes, a, e.now() + kRecoveryClimb, true);
  if (r.won) {
    const auto now = markEstablished(*a);
    markHealthy();
    // Read again because the climb may have moved the session to another node or port; cur still
    // describes the lost one.
    auto c2 = current();
    e.log().Infof("watchdog: recovered on {}:{} [{}]", c2.node.id, c2.port, c2.path);
    e.setState([&](Vpn2State& s) {
      s.phase = "connected";
      s.connected_at =
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    });
    saveMarker();
    return;
  }
  const Failure f = FailureOf(r, stopReason());
  e.finish(a, f.outcome, f.stage, f.code, f.text);
  if (r.startError) {
    // Re-opening the interface for a moved tunnel address failed: with no device left the
    // watchdog has nothing to watch, so the session ends as failed.
    e.log().Errorf("T4R-174: hard recovery could not start the tunnel: {}", f.text);
    // If a tunnel is still there, the session goes on and the ticks keep watching it.
    if (!current().tunnel) {
      spawn([f](std::shared_ptr<Session> self) {
        self->fail(f, "interface not re-opened: " + f.text);
      });
    }
    return;
  }
  e.log().Errorf("T4R-174: hard recovery found nothing: {}", a->TraceSummary());
}

void Session::die(const std::string& reason) {
  e.log().Errorf("T4R-174: watchdog: the tunnel is dead ({}) → stopping it", reason);
  fail(Failure{outcome::kRekeyFailed, "handshake", "", reason}, reason);
}

void Session::onWake(const std::string& reason) {
  std::lock_guard op(opMu);
  std::shared_ptr<TunnelApi> t;
  {
    std::lock_guard lk(mu);
    t = tunnel;
  }
  if (!t || ctx.Done()) return;
  // Taken before the rehandshake, so the wait below can tell a handshake made after the wake from
  // the old one.
  const auto start = e.localNow();
  const TunnelStats st = t->Stats();
  std::string text;
  {
    std::lock_guard lk(mu);
    // Restarts the watch's clocks, so the time asleep does not count as staleness. After a 25 s
    // gap with a handshake 225 s old, the tunnel turns stale only at the tick 185 s after the
    // wake.
    text = RebaseWatch(w, st, start);
  }
  grace();
  auto cur = current();
  auto age = st.HandshakeAge(start);
  e.rec().Lifecycle("sleep-wake", "extension", reason, id, uptime());
  e.log().Infof("T4R-174: wake ({}): {}", reason, text);
  e.log().Infof("wake ({}): tunnel on {} [{}], handshake {}s old → forcing a fresh handshake",
                reason, cur.node.id, cur.path, age ? Secs(*age) : 0);
  if (!age || *age < kWakeRehandshakeAge) return;
  if (auto rs = t->Rehandshake(); !rs) {
    e.log().Warnf("wake: rehandshake failed: {}", rs.error().message());
    return;
  }
  bool seen = t->AwaitHandshake(ctx.WithTimeout(kWakeWait), start, kWakeRetry);
  e.log().Infof(
      "wake: handshake after sleep: {} ({}ms)", Bool(seen),
      std::chrono::duration_cast<std::chrono::milliseconds>(e.localNow() - start).count());
}

// On the TLS path it first tries to get back to UDP and otherwise reopens the link. On other paths
// it re-applies the current endpoint and kicks the tunnel.
void Session::onNetworkChange(const std::string& type) {
  std::lock_guard op(opMu);
  auto cur = current();
  if (!cur.tunnel || ctx.Done()) return;
  // Given before the slow steps, so ticks that fall during the switch do not judge the tunnel.
  grace();
  e.rec().Lifecycle("network-change", "extension", type, id, uptime());
  e.log().Infof("network change → {}: tunnel on {}:{} [{}]", type, cur.node.id, cur.port, cur.path);
  e.prepareResolve(e.ValidCatalog(), "network-change");
  if (cur.path == "tls") {
    const auto remembered = e.memory().Get(e.network().key).port;
    const catalog::EntryPoint* pick = nullptr;
    for (const auto& ep : cur.node.entry_points) {
      if (!ep.IsWireGuard()) continue;
      // The port remembered for this network wins over the catalog order: with WireGuard entries
      // on 51820 and 443 and 443 remembered, 443 is knocked. With no match, the first WireGuard
      // entry is used.
      if (ep.port == remembered) pick = &ep;
    }
    if (!pick) pick = cur.node.FirstWireGuardEntry();
    auto key = base::Base64Decode(cur.node.public_key);
    auto priv = tunnelKey();
    // WireGuard keys are 32 bytes. If the entry, the peer key or the private key is unusable, the
    // UDP try is skipped and the link is reopened instead.
    if (pick && key && key->size() == 32 && priv) {
      std::string endpoint = pick->HostPort();
      if (e.cfg().Hooks.Resolve) endpoint = e.cfg().Hooks.Resolve(endpoint);
      auto prober = e.makeProber(*priv, *key);
      // UDP is probed while the tunnel still uses TLS, so an unanswered knock costs no peer
      // change.
      auto [rtt, answered] = prober->Knock(ctx, endpoint);
      if (answered) {
        e.log().Infof("network change: UDP {} answers in {}ms → leaving the TLS path", pick->port,
                      std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
        sleepCtx(ctx, kPathSwitchPause);
        // The port is remembered and the new path adopted only once the peer has been replaced. On
        // failure control falls through to the TLS link below.
        if (cur.tunnel->ReplacePeer(*key, endpoint)) {
          e.memory().RememberUDP(e.network().key, pick->port);
          ladder::Outcome out;
          out.Answered = true;
          out.Endpoint = endpoint;
          out.Path = "wg";
          out.Port = pick->port;
          out.Transport = "udp";
          adopt(cur.node, out);
          e.rec().Lifecycle("path-switch", "extension", "tls->udp", id, uptime());
          return;
        }
      }
    }
    if (cur.link) {
      if (auto st = cur.link->Reconnect(ctx); !st) {
        e.log().Warnf(
            "network change: tls link reconnect failed ({}) → the link's own retries take over",
            st.error().message());
      } else {
        e.log().Infof("network change: tls link reopened");
        std::lock_guard lk(mu);
        linkGaveUp = false;
      }
    }
    return;
  }
  // Looks for the WireGuard entry on the port in use and runs its address through the resolve hook
  // again, as the earlier result belonged to the previous network. The kick below follows even if
  // no entry matches or the endpoint is refused.
  for (const auto& ep : cur.node.entry_points) {
    if (!ep.IsWireGuard() || ep.port != cur.port) continue;
    std::string endpoint = ep.HostPort();
    if (e.cfg().Hooks.Resolve) endpoint = e.cfg().Hooks.Resolve(endpoint);
    if (auto st = cur.tunnel->SetEndpoint(endpoint); !st) {
      e.log().Warnf("network change: re-applying the endpoint failed: {}", st.error().message());
    }
    break;
  }
  if (auto st = cur.tunnel->Kick(); !st)
    e.log().Warnf("network change: kick failed: {}", st.error().message());
}

// Compares the session's node with its entry in a refreshed catalog. Gone or changed means a
// forced hard recovery at a later tick, a leaving node is moved by leave(), and a failed refresh
// changes nothing.
void Session::checkCatalog(const base::Context& c, const std::string& reason) {
  auto cat = e.RefreshCatalog(c, false);
  if (!cat) {
    e.log().Warnf("catalog check ({}) failed: {}", reason, cat.error().message());
    return;
  }
  auto cur = current();
  if (cur.node.id.empty()) return;
  auto fresh = findCurrent(**cat, cur.node);
  if (!fresh) {
    e.log().Warnf("T4R-174: catalog v{} no longer has {} → moving to another node of {} now",
                  (*cat)->version, nodeKey(cur.node), cur.node.country_iso);
    forceHard("node " + nodeKey(cur.node) + " left the catalog");
    return;
  }
  // Only WireGuard entries count, by address and port and in catalog order, so the same entries in
  // a different order also read as a change.
  auto wg_points = [](const catalog::Node& n) {
    std::vector<std::pair<std::string, int64_t>> v;
    for (const auto& ep : n.entry_points) {
      if (ep.IsWireGuard()) v.emplace_back(ep.address, ep.port);
    }
    return v;
  };
  const bool key_changed = fresh->public_key != cur.node.public_key;
  if (key_changed || wg_points(*fresh) != wg_points(cur.node)) {
    e.log().Warnf("T4R-174: catalog v{} changed {} (key_changed={}) → re-walking the ladder on it",
                  (*cat)->version, cur.node.id, Bool(key_changed));
    forceHard("node " + cur.node.id + " changed in the catalog");
    return;
  }
  // Tested after the change check, so a node that is both changed and leaving gets the hard
  // recovery rather than the planned move.
  if (fresh->Leaving()) {
    leave(c, *cat, *fresh);
    return;
  }
  e.log().Debugf("catalog check ({}): {} unchanged in v{}", reason, cur.node.id, (*cat)->version);
}

}  // namespace kelbo::core
