/*
 * Runs one VPN session from its creation to its teardown: periodic work, repair of a broken TLS
 * link, the move off a node the catalog wants emptied, and the final cleanup. run() is the loop;
 * it wakes for ticks, minutes and link breaks, and hands slow uploads to a thread of their own.
 * `mu` guards the fields and is held briefly, `opMu` lets one long operation at a time change the
 * tunnel, and `markerMu` guards session.json. Where they nest, `mu` is taken last. Ending starts
 * by cancelling `ctx`, which makes waits return so that teardown can get `opMu`.
 */
#include "kelbo-engine/core/session.h"

#include <unistd.h>

#include <thread>

#include "kelbo-engine/base/random.h"
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/core/time_text.h"

namespace kelbo::core {

namespace {
using base::OrderedJson;
using std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr auto kConfirmAfter = 60s;
constexpr auto kFiveMinuteDeadline = 120s;
constexpr auto kStopFlush = 5s;
constexpr int kLinkTries = 3;
// Upper bound of the random wait before a move: 120,000 ms, two minutes.
constexpr auto kLeaveMaxDelayMs = 120'000;
constexpr auto kQuietWindow = 10s;
// Received and sent bytes together within one kQuietWindow; fewer than this counts as quiet.
constexpr uint64_t kQuietBytes = 20'480;
constexpr auto kQuietGiveUp = 600s;
constexpr auto kMoveWait = 5s;
constexpr auto kRehandshakeEvery = 1500ms;
constexpr int kLeaveFailuresPerVersion = 3;

}  // namespace

// Waits on the context's own sleep, where Session::pause uses the engine's clock, which a test can
// replace. With nothing to wait for, it only tells whether the context is still live.
bool sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  return ctx.Sleep(d);
}

// The context hangs off Background, not off the caller's, so the session outlives the call that
// started it and ends through requestStop.
Session::Session(SessionHost& engine, std::string sid, Request r)
    : id(std::move(sid)),
      e(engine),
      req(std::move(r)),
      started(engine.localNow()),
      ctx(base::Context::Background().WithCancel()) {}

bool Session::pause(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  return e.clock().Sleep(ctx, d);
}

bool Session::addressMoved() {
  std::lock_guard lk(mu);
  // True when a later grant carries another tunnel address than the one the running tunnel was
  // opened with. Without a tunnel there is nothing to disagree with.
  return tunnel && access.tunnel_ip != tunAddress;
}

void Session::spawn(std::function<void(std::shared_ptr<Session>)> fn) {
  // Registered before the thread exists, so the engine cannot miss a task that is about to start.
  e.taskStarted();
  std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
    // The engine reference is taken out first because `self` is moved into `fn`. By taskEnded()
    // the session may be gone, so only the engine is touched.
    SessionHost& engine = self->e;
    fn(std::move(self));
    engine.taskEnded();
  }).detach();
}

void Session::requestStop(const std::string& reason) {
  {
    std::lock_guard lk(mu);
    // The first reason wins: a later stop cannot rewrite why the session ended.
    if (stopWhy.empty()) stopWhy = reason;
  }
  ctx.Cancel();
}

std::string Session::stopReason() {
  std::lock_guard lk(mu);
  return stopWhy.empty() ? "user" : stopWhy;
}

void Session::stop(const std::string& reason) {
  userStopped = true;
  // Cancels before teardown asks for opMu. A reconnect or a move may hold that lock while it
  // waits, and the cancel is what makes it let go early.
  requestStop(reason);
  teardown(reason, true);
  e.setState([](Vpn2State& s) { s = Vpn2State{}; });
}

void Session::teardown(const std::string& reason, bool user_stop) {
  std::lock_guard op(opMu);
  std::shared_ptr<Attempt> a;
  std::shared_ptr<TunnelApi> t;
  std::shared_ptr<ladder::Link> l;
  system_clock::time_point est;
  {
    std::lock_guard lk(mu);
    // Makes teardown run once: of two callers, such as a user's stop and a failure, the second
    // finds `stopped` set and leaves.
    if (stopped) return;
    stopped = true;
    a = att;
    // Moving the pointers out under the lock means other methods see no tunnel from here on, while
    // Close() runs below without holding `mu`.
    t = std::move(tunnel);
    l = std::move(link);
    est = established;
  }
  // Only an attempt that was established and is still open is closed here, which means the session
  // ended before confirmAlive could call it OK.
  if (a && a->Open() && IsSet(est)) {
    if (user_stop) {
      e.finish(a, outcome::kCancelled, "handshake", "", reason);
    } else {
      e.finish(a, outcome::kDiedWithin60s, "handshake", "",
               "tunnel stopped before 60 s: " + reason);
    }
  }
  if (l) l->Close();
  if (t) t->Close();
  e.rec().Lifecycle("tunnel-stop", "", reason, id, uptime());
  {
    // `stopped` is already set, and saveMarker checks it under this same lock, so no late save can
    // bring the marker back after it is removed.
    std::lock_guard mk(markerMu);
    ::unlink((e.cfg().StateDir / "session.json").c_str());
  }
  e.log().Infof("════ session {} stopped: reason={} uptime={}s", id, reason, uptime());
  e.clearRunning(this);
  // Uses a fresh context because the session's own is cancelled by now; the timeout keeps a dead
  // network from holding up the stop.
  auto flushed = e.FlushTelemetry(base::Context::Background().WithTimeout(kStopFlush));
  if (!flushed) {
    e.log().Warnf("telemetry not uploaded on stop (it stays buffered): {}",
                  flushed.error().message());
  }
}

void Session::fail(const Failure& f, const std::string& cause) {
  // A session already being stopped keeps its own ending and is not shown as failed.
  if (ctx.Done()) return;
  requestStop("dead");
  teardown("dead: " + cause, false);
  auto failure =
      std::make_shared<const Vpn2Failure>(Vpn2Failure{f.outcome, f.stage, f.code, f.text, ""});
  e.setState([&](Vpn2State& s) {
    s.phase = "failed";
    s.failure = failure;
    s.connected_at = 0;
  });
}

int64_t Session::uptime() {
  return std::chrono::duration_cast<std::chrono::seconds>(e.localNow() - started).count();
}

std::string Session::attemptID() {
  std::lock_guard lk(mu);
  return att ? att->ID() : "";
}

system_clock::time_point Session::markEstablished(Attempt& a) {
  const auto now = e.localNow();
  a.MarkEstablished(now);
  std::lock_guard lk(mu);
  // Starts the 60 s that confirmAlive measures.
  established = now;
  return now;
}

bool Session::isEstablished() {
  std::lock_guard lk(mu);
  return !stopped && IsSet(established);
}

Session::Current Session::current() {
  std::lock_guard lk(mu);
  return Current{node, tunnel, path, port, link};
}

TunnelStats Session::stats() {
  std::shared_ptr<TunnelApi> t;
  {
    std::lock_guard lk(mu);
    // Copies the pointer and asks outside the lock; the copy keeps the tunnel alive if teardown
    // drops it meanwhile.
    t = tunnel;
  }
  return t ? t->Stats() : TunnelStats{};
}

hub::Access Session::grant() {
  std::lock_guard lk(mu);
  return access;
}

void Session::setGrant(const hub::Access& g) {
  std::lock_guard lk(mu);
  access = g;
}

base::Result<base::Bytes> Session::tunnelKey() {
  auto id_ = e.ids().Load();
  if (!id_) return std::unexpected(id_.error());
  return id_->tunnel_key;
}

// Makes the node and path that just won the session's current ones, then publishes them in the
// state. An outcome without a link also clears the old one.
void Session::adopt(const catalog::Node& n, const ladder::Outcome& out) {
  std::shared_ptr<ladder::Link> old;
  {
    std::lock_guard lk(mu);
    old = link;
    node = n;
    path = out.Path;
    port = out.Port;
    link = out.Link;
    // A new link deserves watching again, even if the previous one was given up.
    linkGaveUp = false;
    if (n.tls) seenTLS[n.id] = *n.tls;
  }
  // Closed outside `mu`, and not at all if the outcome kept the same link.
  if (old && old != out.Link) old->Close();
  e.setState([&](Vpn2State& s) {
    s.node_id = n.id;
    s.city = n.city;
    s.via = n.via;
    s.path = out.Path;
    s.port = out.Port;
  });
}

// Writes what a later start needs to know about this session; the attempt is included only while
// it is open.
void Session::saveMarker() {
  OrderedJson m = OrderedJson::object();
  m["session_id"] = id;
  m["started_at"] = UnixSeconds(started);
  m["last_seen_at"] = UnixSeconds(e.localNow());
  m["uptime_sec"] = uptime();
  if (req.include_all_networks) m["include_all_networks"] = true;
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard lk(mu);
    a = att;
  }
  if (a && a->Open()) m["attempt"] = a->Line().ToJson();
  std::lock_guard mk(markerMu);
  {
    std::lock_guard lk(mu);
    // Checked again under markerMu, since teardown may have removed the file while the JSON was
    // being built.
    if (stopped) return;
  }
  e.writeFile("session.json", m);
}

void Session::confirmAlive() {
  std::shared_ptr<Attempt> a;
  system_clock::time_point est;
  {
    std::lock_guard lk(mu);
    a = att;
    est = established;
  }
  if (!a || !IsSet(est)) return;
  if (!a->Open()) return;
  // An attempt established at 12:00:00 is left open by a tick at 12:00:59 and closed as OK by one
  // at 12:01:00.
  if (e.localNow() - est < kConfirmAfter) return;
  e.finish(a, outcome::kOK, "", "", "");
  // Refreshes the marker at once, so that it does not describe the attempt as it was until the
  // next minute.
  saveMarker();
}

void Session::minuteWork(bool memory_line) {
  std::shared_ptr<TunnelApi> t;
  {
    std::lock_guard lk(mu);
    t = tunnel;
  }
  if (!t) return;
  auto [footprint, available] =
      e.cfg().Hooks.Memory ? e.cfg().Hooks.Memory() : std::pair<uint64_t, uint64_t>{0, 0};
  TunnelStats st = t->Stats();
  if (memory_line) e.rec().Mem(footprint, available, uptime(), st.RxBytes, st.TxBytes, id);
  auto age = st.HandshakeAge(e.localNow());
  // A missing handshake is logged as age 0, the same as one that has just happened.
  int64_t age_s = age ? std::chrono::duration_cast<std::chrono::seconds>(*age).count() : 0;
  e.log().Infof("tick: uptime={}s rx={} tx={} handshake_age={}s footprint={}MB available={}MB",
                uptime(), st.RxBytes, st.TxBytes, age_s, footprint / 1'048'576,
                available / 1'048'576);
  saveMarker();
}

void Session::fiveMinuteWork() {
  // One deadline covers both steps, so a slow upload leaves less time for the catalog check. A
  // failed upload does not skip that check.
  auto c = ctx.WithTimeout(kFiveMinuteDeadline);
  auto sent = e.FlushTelemetry(c);
  if (!sent) {
    e.log().Warnf("periodic telemetry upload failed: {}", sent.error().message());
  } else if (*sent > 0) {
    e.log().Infof("periodic telemetry upload: {} lines", *sent);
  }
  checkCatalog(c, "periodic");
}

void Session::run() {
  if (ctx.Done()) return;
  minuteWork(true);
  auto next_tick = std::chrono::steady_clock::now() + tickEvery;
  auto next_minute = std::chrono::steady_clock::now() + minuteEvery;
  int minutes = 0;
  for (;;) {
    std::shared_ptr<ladder::Link> l;
    {
      std::lock_guard lk(mu);
      // A link that was given up has already signalled its break; waiting on it would return at
      // once and make this loop spin.
      if (!linkGaveUp) l = link;
    }
    auto wake_at = std::min(next_tick, next_minute);
    bool link_broke = false;
    if (l) {
      // The link's break signal and the session's end both wake this wait.
      auto wait = ctx.WithDeadline(wake_at);
      link_broke = l->Done().WaitFor(wait);
    } else {
      ctx.WaitUntil(wake_at);
    }
    if (ctx.Done()) return;
    if (link_broke) {
      onLinkBroken();
      // The reconnect's own time is not a sleep of the machine: the watchdog's late-tick rule
      // counts from now, on its wall clock as on the loop's.
      auto now = std::chrono::steady_clock::now();
      if (next_tick < now) next_tick = now;
      {
        std::lock_guard lk(mu);
        if (w.lastTick.time_since_epoch().count() != 0) w.lastTick = e.localNow();
      }
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_minute) {
      // Moves on by one period, so minutes missed during a long reconnect are made up one per
      // pass.
      next_minute += minuteEvery;
      ++minutes;
      bool fifth = minutes % 5 == 0;
      minuteWork(fifth);
      // Runs on its own thread, because up to two minutes of network work here would stop the
      // ticks.
      if (fifth) spawn([](std::shared_ptr<Session> self) { self->fiveMinuteWork(); });
    }
    if (now >= next_tick) {
      next_tick += tickEvery;
      // Missed ticks are dropped, not made up. With a period of 5 s, a tick due at 100 and handled
      // at 117 would give 105, already past, so the next one is set to 122.
      if (next_tick < now) next_tick = now + tickEvery;
      confirmAlive();
      watchTick();
    }
  }
}

void Session::onLinkBroken() { reconnectLink(); }

void Session::reconnectLink() {
  // Held through all tries, so teardown or a move cannot swap the link or the tunnel in between.
  std::lock_guard op(opMu);
  catalog::Node n;
  std::shared_ptr<ladder::Link> l;
  {
    std::lock_guard lk(mu);
    n = node;
    l = link;
  }
  if (!l || ctx.Done()) return;
  auto why = l->Err();
  e.log().Warnf("tls link to {} broke ({}) → reconnecting on the same local port", n.id,
                why ? why->message() : "");
  const std::chrono::seconds waits[kLinkTries] = {1s, 2s, 4s};
  for (int attempt_no = 1; attempt_no <= kLinkTries; ++attempt_no) {
    // False means the session ended during the wait; it returns without giving up the link or
    // forcing a recovery.
    if (!pause(waits[attempt_no - 1])) return;
    auto st = l->Reconnect(ctx);
    std::string result = "ok";
    std::string stage;
    if (!st) {
      // The stage at which the connection failed is both logged and passed to refreshTLS; any
      // other error leaves it empty.
      if (const auto* se = st.error().As<ladder::StageError>()) {
        stage = se->Stage;
        result = stage;
      } else {
        result = "error";
      }
    }
    e.rec().Logf("wg_tls_reconnect",
                 {{"node", n.id}, {"try", std::to_string(attempt_no)}, {"result", result}});
    if (st) {
      e.log().Infof("tls link to {} reopened on try {}", n.id, attempt_no);
      grace();
      // The link is back, but a tunnel still using its old address does not fit the new grant, so
      // it has to be rebuilt.
      if (addressMoved()) {
        e.log().Warnf("T4R-174: the new grant moved the tunnel address → hard recovery");
        forceHard("tunnel address changed by a new grant");
      }
      return;
    }
    e.log().Warnf("T4R-174: tls link reconnect try {} failed: {}", attempt_no,
                  st.error().message());
    auto g = grant();
    auto r = refreshTLS(ctx, stage, n.id, g.tls ? g.tls->token : "");
    // New address, pin and token take effect on the next try, through the same link object.
    if (r.changed && r.tls) {
      std::string addr = r.tls->HostPort();
      if (e.cfg().Hooks.Resolve) addr = e.cfg().Hooks.Resolve(addr);
      l->UpdateConfig(
          ladder::BridgeConfig{addr, r.tls->sha256, r.token, {}, e.cfg().Hooks.Control});
    }
  }
  e.log().Errorf(
      "T4R-174: tls link to {} did not come back after 3 tries → handing over to the watchdog",
      n.id);
  {
    std::lock_guard lk(mu);
    // Set before the recovery is forced, so run() stops waiting on this dead link.
    linkGaveUp = true;
  }
  forceHard("tls link lost after 3 reconnects");
}

std::string Session::nodeKey(const catalog::Node& n) const { return n.Key(); }

void Session::reportMove(const std::string& from, const std::string& to, const std::string& result,
                         int64_t gap_ms) {
  e.rec().Lifecycle("node-switch", "extension",
                    "leave from=" + from + " to=" + to + " result=" + result +
                        " gap_ms=" + std::to_string(gap_ms),
                    id, uptime());
  e.log().Infof("leave: from={} to={} result={} gap={}ms", from, to, result, gap_ms);
}

// Returns when traffic is low, when the tunnel or session is gone, or after ten minutes; the
// caller must check which. For example, 12,000 bytes in and 5,000 out within 10 s make 17,000,
// below 20,480, so the move may start.
void Session::waitQuiet() {
  const auto start = e.clock().Mono();
  while (e.clock().Mono() - start < kQuietGiveUp) {
    std::shared_ptr<TunnelApi> t;
    {
      std::lock_guard lk(mu);
      t = tunnel;
    }
    if (!t) return;
    auto a = t->Stats();
    if (!pause(kQuietWindow)) return;
    auto b = t->Stats();
    if ((b.RxBytes - a.RxBytes) + (b.TxBytes - a.TxBytes) < kQuietBytes) return;
  }
  e.log().Infof("leave: no quiet second in {} → moving anyway", "10m0s");
}

// Moves the session from `n` to another node without reopening the tunnel: pick a target, wait for
// a good moment, knock, swap the peer, and swap back if no handshake follows. Failed moves are
// counted per catalog version, and after three the session stays put until the version changes.
void Session::leave(const base::Context& /*ctx*/, std::shared_ptr<const catalog::Catalog> cat,
                    const catalog::Node& n) {
  {
    std::lock_guard lk(mu);
    if (leaving.running) return;
    if (leaving.catalogVersion != cat->version) {
      leaving.catalogVersion = cat->version;
      leaving.failures = 0;
    }
    if (leaving.failures >= kLeaveFailuresPerVersion) {
      e.log().Infof(
          "leave: {} failed moves on catalog v{} → not trying again until the catalog changes",
          kLeaveFailuresPerVersion, cat->version);
      return;
    }
    leaving.running = true;
  }
  // Clears `running` on each return below, so an early exit cannot block later moves.
  struct Clear {
    Session& s;
    ~Clear() {
      std::lock_guard lk(s.mu);
      s.leaving.running = false;
    }
  } clear{*this};
  auto failed_move = [&] {
    std::lock_guard lk(mu);
    ++leaving.failures;
  };
  catalog::KeySet excluded = {nodeKey(n)};
  auto cands = e.candidates(*cat, req, excluded, true, n.country_iso);
  if (!cands || cands->empty()) {
    bool report;
    {
      std::lock_guard lk(mu);
      // Reported once per catalog version, however often the check comes round. It is not counted
      // as a failed move.
      report = leaving.reportedNone != cat->version;
      leaving.reportedNone = cat->version;
    }
    if (report) reportMove(n.id, "-", "no-candidate", 0);
    return;
  }
  const catalog::Node target = cands->front();
  e.log().Infof("leave: {} is tagged `leave` in catalog v{} → moving to {}", n.id, cat->version,
                target.id);
  // The random wait spreads out sessions that learned of the same catalog at the same time.
  if (!pause(std::chrono::milliseconds(e.Intn(kLeaveMaxDelayMs)))) return;
  waitQuiet();
  if (ctx.Done()) return;

  // Taken only now, because the waits above can last over ten minutes and would block recovery and
  // teardown. In that time the session may have changed nodes, hence the check below.
  std::lock_guard op(opMu);
  std::shared_ptr<TunnelApi> t;
  {
    std::lock_guard lk(mu);
    t = tunnel;
    if (!t || node.id != n.id) return;
  }
  auto key = base::Base64Decode(target.public_key);
  if (!key || key->size() != 32) {
    failed_move();
    reportMove(n.id, target.id, "rollback", 0);
    return;
  }
  auto priv = tunnelKey();
  if (!priv) {
    failed_move();
    reportMove(n.id, target.id, "rollback", 0);
    return;
  }
  auto prober = e.makeProber(*priv, *key);
  ladder::Round round;
  round.Node = target;
  round.Token = grant().tls ? grant().tls->token : "";
  // Chain targets run without the ladder's memory.
  round.Memory = target.IsChain() ? nullptr : &e.memory();
  round.NetKey = e.network().key;
  round.Prober = prober.get();
  round.Resolve = e.cfg().Hooks.Resolve;
  round.Event = [this](const std::string& name, const std::map<std::string, std::string>& p) {
    e.rec().Logf(name, p);
  };
  round.Log = e.log().With("leave");
  auto out = round.Run(ctx);
  if (!out.Answered) {
    failed_move();
    reportMove(n.id, target.id, "rollback", 0);
    return;
  }
  // Kept before the swap, since the rollback needs the endpoint the tunnel uses now.
  const std::string old_endpoint = t->Endpoint();
  auto old_key = base::Base64Decode(n.public_key);
  sleepCtx(ctx, 60ms);
  // Taken before the swap and passed to AwaitHandshake, so that an older handshake with the
  // previous node is not mistaken for one with the target.
  auto mark = e.localNow();
  // The link is told the tunnel's port before the tunnel is pointed at it.
  if (out.Link) out.Link->AllowLocalPort(t->LocalPort());
  if (auto st = t->ReplacePeer(*key, out.Endpoint); !st) {
    if (out.Link) out.Link->Close();
    failed_move();
    reportMove(n.id, target.id, "rollback", 0);
    return;
  }
  bool seen = t->AwaitHandshake(ctx.WithTimeout(kMoveWait), mark, kRehandshakeEvery);
  int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(e.localNow() - mark).count();
  if (seen) {
    // Only now do the session's fields change; until this point the old link is still in place,
    // ready for a rollback.
    adopt(target, out);
    grace();
    saveMarker();
    reportMove(n.id, target.id, "ok", gap);
    return;
  }
  if (out.Link) out.Link->Close();
  base::Status back =
      old_key ? t->ReplacePeer(*old_key, old_endpoint) : base::Status(base::Fail("bad key"));
  // With neither the new peer nor the old one working, the tunnel cannot carry on as it is, so a
  // hard recovery is forced. The move counts as failed either way.
  if (!back) {
    e.log().Errorf("T4R-174: leave: rollback to {} failed: {} → the watchdog takes over", n.id,
                   back.error().message());
    forceHard("leave rollback failed");
  }
  failed_move();
  reportMove(n.id, target.id, "rollback", gap);
}

}  // namespace kelbo::core
