// The connect pipeline: catalog, access, knocking, starting, verifying, connected.
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/core/session.h"
#include "kelbo-engine/core/session_record.h"
#include "kelbo-engine/core/time_text.h"
#include "kelbo-engine/hub/errors.h"

namespace kelbo::core {

namespace {
using base::OrderedJson;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Formats a span in seconds with one decimal, so 2340 ms becomes "2.3". Both ends are wall-clock
// times, so a clock set back in between can make the result negative.
std::string Elapsed(system_clock::time_point since, system_clock::time_point now) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(now - since).count());
}
}  // namespace

// Blocks until the session is either connected or torn down again. On success the session lives on
// in its own task and the caller gets an empty status; on failure the session has been torn down
// and the state published before the error is returned.
base::Status Engine::Connect(const base::Context& ctx, Request req) {
  if (req.started_by.empty()) req.started_by = "app";
  // A connect that will be refused leaves the running session's request file and the open
  // attempt alone; the check under the lock below still settles two racing connects.
  if (running()) return base::Fail(SessionRunningError());
  // Written before the session exists, so LastRequest can answer from this file even when the
  // connect fails later.
  writeFile("connect-request.json", req.ToJson());
  sweepOpenAttempt();
  // Asked again because a racing connect may have installed its session since the first check, and
  // lostSessionReport deletes session.json and reports its owner as killed.
  if (!running()) lostSessionReport();
  auto s =
      std::make_shared<Session>(static_cast<SessionHost&>(*this), "s-" + base::RandomHex(4), req);
  {
    // The check and the assignment share one hold of mu_, so of two racing connects exactly one
    // installs its session and the other returns the error.
    std::lock_guard lk(mu_);
    if (sess_) return base::Fail(SessionRunningError());
    sess_ = s;
  }
  // Cancelling the caller's context stops the session.
  auto watcher_done = base::Context::Background().WithCancel();
  // The lambda copies ctx, s and watcher_done, so the thread holds its own reference to the
  // session while it waits. It sleeps on both descriptors, so either the caller's cancel or the
  // end of connect() wakes it.
  std::thread watcher([ctx, s, watcher_done] {
    pollfd fds[2] = {{ctx.Fd(), POLLIN, 0}, {watcher_done.Fd(), POLLIN, 0}};
    while (!ctx.Done() && !watcher_done.Done()) ::poll(fds, 2, ctx.PollTimeoutMs(-1));
    // Both flags are looked at again after the loop: when connect() has already finished, a late
    // cancel by the caller must not stop the session.
    if (ctx.Done() && !watcher_done.Done()) s->requestStop("cancelled");
  });
  auto failure = s->connect();
  // Cancel has to come before join, since the watcher otherwise sleeps in poll with nothing to
  // wake it. After the join the caller's context no longer has a hold on the session, and a
  // successful one runs on without it.
  watcher_done.Cancel();
  watcher.join();
  if (failure) {
    // The stop is requested before the teardown so that work still tied to the session is told to
    // end first.
    s->requestStop("connect-failed");
    s->teardown("connect_failed:" + failure->outcome, false);
    // One immutable failure object is shared by the published state and the returned error, so
    // both carry the same outcome, stage and attempt id.
    auto f = std::make_shared<const Vpn2Failure>(Vpn2Failure{
        failure->outcome, failure->stage, failure->code, failure->text, s->attemptID()});
    // A disconnect ended this connect: the user asked for idle. The flag is read in
    // publication order, so a disconnect that sets it later also publishes idle later.
    setState([&](Vpn2State& st) {
      if (s->stoppedByUser()) {
        st = Vpn2State{};
        return;
      }
      st.phase = "failed";
      st.failure = f;
      st.connected_at = 0;
    });
    // The error goes back to the caller even when the state was published as idle, because this
    // connect did not succeed either way.
    return base::Fail(FailureError(f));
  }
  // The task receives a shared_ptr to the session, so run() can go on after this function's own
  // reference is gone.
  s->spawn([](std::shared_ptr<Session> self) { self->run(); });
  return {};
}

// A session.json still present while no session is running means the last holder ended without
// clearing it. This reports that session once as lost and closes the attempt it had open, if the
// record carries one.
void Engine::lostSessionReport() {
  const auto path = cfg_.StateDir / "session.json";
  auto text = base::ReadFile(path);
  if (!text) return;
  ::unlink(path.c_str());
  // The file is already deleted here, so a record that cannot be parsed is dropped silently and
  // not met again at the next connect.
  auto rec = ReadSessionRecord(*text);
  if (!rec) return;
  cfg_.Log.Errorf(
      "T4R-174: previous session {} ended without a stop (last seen {}s ago, uptime {}s) → the "
      "holder was killed",
      rec->session_id, rec->SecondsSinceSeen(UnixSeconds(localNow())), rec->uptime_sec);
  rec_->LifecycleOf(rec->include_all_networks, "session-lost", "extension",
                    fmt::format("extension_killed last_uptime={}s", rec->uptime_sec),
                    rec->uptime_sec, rec->session_id);
  // The attempt in the record never got an ending of its own, so it is given a fixed one here and
  // sent through the recorder like any other attempt.
  if (rec->attempt) {
    rec->attempt->Outcome = outcome::kExtensionKilled;
    rec->attempt->Stage = "handshake";
    rec->attempt->ErrorText = "holder killed without a stop record";
    rec_->Attempt(*rec->attempt);
  }
}

// Returns a copy made under the lock, so the caller can compare it while another thread updates
// seenTLS.
std::optional<catalog::TLSEntry> Session::knownTLS(const std::string& node_id) {
  std::lock_guard lk(mu);
  auto it = seenTLS.find(node_id);
  if (it == seenTLS.end()) return std::nullopt;
  return it->second;
}

// Looks for new TLS details after a failed TLS try, depending on the stage that failed. For "pin"
// it wants a changed catalog entry, for "upgrade" a changed token. Any other stage, or no change,
// returns no entry and the caller's own token, which means a retry would repeat the same try.
Session::RefreshedTLS Session::refreshTLS(const base::Context& c, const std::string& stage,
                                          const std::string& node_id, const std::string& token) {
  RefreshedTLS none{std::nullopt, token, false};
  if (stage == "pin") {
    // The forced refresh sends no ETag, but it may still answer with the cached catalog when the
    // hub cannot be reached. That is why the entry is compared below and not taken as new.
    auto cat = e.RefreshCatalog(c, true);
    if (!cat) return none;
    for (const auto& n : (*cat)->nodes) {
      if (n.id != node_id || !n.tls) continue;
      auto known = knownTLS(node_id);
      // Address, port and fingerprint must all match for the entry to count as unchanged. A node
      // with no remembered entry counts as changed.
      if (known && known->address == n.tls->address && known->port == n.tls->port &&
          known->sha256 == n.tls->sha256) {
        return none;
      }
      return RefreshedTLS{n.tls, token, true};
    }
    return none;
  }
  if (stage == "upgrade") {
    auto g = e.api().Access(c);
    if (!g || !g->tls || g->tls->token == token) return none;
    // The new grant is stored on disk and in the session before the node is looked up, so it stays
    // in use even if no entry is returned.
    e.writeFile("grant.json", g->ToJson());
    setGrant(*g);
    if (auto cat = e.ValidCatalog()) {
      for (const auto& n : cat->nodes) {
        if (n.id == node_id && n.tls) return RefreshedTLS{n.tls, g->tls->token, true};
      }
    }
  }
  return none;
}

// Walks through catalog, access, node choice and climb, and returns nothing on success. Each other
// exit goes through fail or cancelled, which close the attempt; tearing the session down is left
// to Engine::Connect.
std::optional<Failure> Session::connect() {
  const auto start = e.localNow();
  auto net = e.network();
  auto a = e.newAttempt(net.type, req.kill_switch);
  {
    std::lock_guard lk(mu);
    att = a;
  }
  auto& log = e.log();
  e.rec().Lifecycle("tunnel-start", req.started_by, "", id, -1);
  e.rec().Logf("wg_connect_start", {{"stealth", "0"},
                                    {"build", e.cfg().Build},
                                    {"ks", req.kill_switch ? "1" : "0"},
                                    {"ian", req.include_all_networks ? "1" : "0"},
                                    {"country", req.country},
                                    {"entry", req.entry_country}});
  log.Infof(
      "════ connect: country={} entry={} started_by={} kill_switch={} include_all_networks={} "
      "network={} offline={} only_tls={} attempt={} session={}",
      logx::Quote(req.country), logx::Quote(req.entry_country), req.started_by,
      Bool(req.kill_switch), Bool(req.include_all_networks), net.type, Bool(net.offline),
      Bool(req.only_tls), logx::Short(a->ID()), id);
  // Cleared before the candidates are chosen and climbed. The log line above and
  // connect-request.json still show the flag as it was asked for.
  if (req.IsChain() && req.only_tls) {
    log.Warnf("T4R-174: only_tls ignored for a Multi Hop chain — pairs have no TLS path");
    req.only_tls = false;
  }

  // The offline rule runs first, so telemetry, log, attempt record and returned failure all carry
  // the same, possibly rewritten, outcome.
  auto fail = [&](std::string outcome, std::string stage, std::string code, std::string text) {
    Failure f = e.applyOfflineRule(
        Failure{std::move(outcome), std::move(stage), std::move(code), std::move(text)},
        a->Steps());
    e.rec().Logf(
        "wg_connect_fail",
        {{"stage", f.stage}, {"detail", f.text}, {"elapsed_s", Elapsed(start, e.localNow())}});
    log.Errorf(
        "T4R-174: ════ CONNECT FAILED outcome={} stage={} code={} text={} after {}s attempt={} "
        "trace={}",
        f.outcome, f.stage, f.code, logx::Quote(f.text), Elapsed(start, e.localNow()),
        logx::Short(a->ID()), a->TraceSummary());
    e.finish(a, f.outcome, f.stage, f.code, f.text);
    return std::optional<Failure>(f);
  };
  // A cancel is not a failure: it skips the offline rule and the wg_connect_fail event. The stage
  // on the attempt comes from the state at this moment.
  auto cancelled = [&] {
    std::string reason = stopReason();
    log.Infof("connect cancelled ({}) after {}s attempt={}", reason, Elapsed(start, e.localNow()),
              logx::Short(a->ID()));
    e.finish(a, outcome::kCancelled, e.State().Phase2Stage(), "", reason);
    return std::optional<Failure>(Failure{outcome::kCancelled, "handshake", "", reason});
  };
  auto classified = [&](const base::Error& err, const std::string& stage) {
    auto c = Engine::classify(err);
    return fail(c.outcome, stage, c.code, c.text);
  };

  saveMarker();
  // Starting from a fresh Vpn2State drops the failure and connect time of an earlier session.
  e.setState([&](Vpn2State& s) {
    s = Vpn2State{};
    s.phase = "catalog";
    s.country = req.country;
    s.attempt_id = a->ID();
  });
  if (net.offline)
    log.Warnf(
        "T4R-174: the platform reports no network → connecting anyway; the handshake decides");
  // Resolving happens twice: here with whatever catalog is cached, even an expired one, so its
  // addresses are prepared before the first hub call, and again below with the refreshed list.
  e.prepareResolve(e.AnyCatalog(), "connect");

  auto cat = e.RefreshCatalog(ctx, false);
  if (!cat) {
    // Looked at before the error is classified, because a stop also makes the call fail and must
    // be recorded as cancelled.
    if (ctx.Done()) return cancelled();
    return classified(cat.error(), "catalog");
  }
  a->SetCatalogVersion((*cat)->version);
  e.prepareResolve(*cat, "catalog");
  e.setState([](Vpn2State& s) { s.phase = "access"; });

  auto ident = e.ids().Get(ctx);
  if (!ident) return fail(outcome::kConfigInvalid, "access", "IDENTITY", ident.error().message());
  // Read before the access call, because wg_registered is logged only for an identity that was not
  // registered when that call began.
  const bool had_id = ident->Registered();

  auto g = e.api().Access(ctx);
  if (!g) {
    if (ctx.Done()) return cancelled();
    auto cached = e.cachedGrant();
    // Only a transport error may fall back to the cached grant. A real answer from the hub, such
    // as a 403, ends the connect even if a cached grant is at hand.
    if (!g.error().Is<hub::TransportError>() || !cached) return classified(g.error(), "access");
    // Whole hours, rounded down: 7199 seconds left are logged as 1h.
    int64_t hours = (cached->expires_at - UnixSeconds(e.now())) / 3600;
    log.Warnf("T4R-174: access unreachable ({}) → using the cached grant (expires in {}h)",
              g.error().message(), hours);
    setGrant(*cached);
  } else {
    e.writeFile("grant.json", g->ToJson());
    if (!had_id) e.rec().Logf("wg_registered", {{"platform", e.cfg().Platform}});
    e.rec().Logf("wg_access_ok", {{"awg", "0"}});
    setGrant(*g);
  }

  auto cands = e.candidates(**cat, req, {}, false, "");
  if (!cands) {
    log.Errorf("T4R-174: no node to connect to: country={} entry={} → {}", logx::Quote(req.country),
               logx::Quote(req.entry_country), cands.error().message());
    return classified(cands.error(), "node");
  }
  if (req.IsChain()) {
    e.rec().Logf("wg_multihop", {{"entry", req.entry_country},
                                 {"exit", req.country},
                                 {"pairs", std::to_string(cands->size())}});
    log.Infof("multihop: {} pair(s) {} → {}: {}", cands->size(), req.entry_country, req.country,
              JoinIDs(*cands));
  }
  // ready_deadline is an absolute time in Unix seconds, not a duration.
  auto deadline = system_clock::time_point(std::chrono::seconds(grant().ready_deadline));
  ClimbResult r = climb(*cat, *cands, a, deadline, false);
  if (r.won) {
    // The same instant feeds the elapsed time in the logs and connected_at in the state, so the
    // two agree.
    const auto now = markEstablished(*a);
    auto cur = current();
    const std::string reason = a->Reason();
    e.rec().Lifecycle("tunnel-up", req.started_by,
                      cur.path + " " + cur.node.id + ":" + std::to_string(cur.port), id, 0);
    e.rec().Logf("wg_connect_ok", {{"node", cur.node.id},
                                   {"path", cur.path},
                                   {"port", std::to_string(cur.port)},
                                   {"elapsed_s", Elapsed(start, now)}});
    log.Infof("════ CONNECTED via {} on {}:{} ({}) in {}s attempt={}", cur.path, cur.node.id,
              cur.port, reason, Elapsed(start, now), logx::Short(a->ID()));
    // A stop that arrived while the last bring-up succeeded must not publish "connected" or
    // leave a marker behind: the caller tears the session down as cancelled.
    if (ctx.Done()) return cancelled();
    saveMarker();
    // Taken before mu and held until the state change has been published, so keep that lock order.
    std::lock_guard op(opMu);  // orders this publication after a teardown that already ran
    {
      std::lock_guard lk(mu);
      if (stopped) return cancelled();
    }
    // The stop is looked for in publication order: a stop requested before this change is
    // published keeps "connected" from ever being heard.
    bool published = e.setStateIf([&](Vpn2State& s) {
      if (ctx.Done()) return false;
      s.phase = "connected";
      s.connected_at = UnixSeconds(now);
      s.failure.reset();
      return true;
    });
    if (!published) return cancelled();
    return std::nullopt;
  }
  if (r.cancelled) return cancelled();
  auto f = FailureOf(r, "");
  return fail(f.outcome, f.stage, f.code, f.text);
}

}  // namespace kelbo::core
