// The climb over a connect's or a recovery's candidate nodes. Each round picks the next node,
// knocks on its entry points (ladder::Round), and on an answer brings the tunnel up there,
// waits for its first handshake and proves it useful; the first node through all three wins.
// Between rounds the climb keeps its 3 s spacing; at the deadline it may force one catalog
// refresh for a last round.
#include <fmt/format.h>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/core/session.h"
#include "kelbo-engine/core/time_text.h"

namespace kelbo::core {

namespace {
using std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr auto kRoundSpacing = 3s;
constexpr auto kBringUpPause = 60ms;
constexpr auto kRehandshakeEvery = 1500ms;
// Used when the catalog gives no positive probe window.
constexpr auto kDefaultProbeWindow = 6s;
constexpr auto kProbeTimeout = 4s;
constexpr int kTunnelMTU = 1280;

// Also rejects valid Base64 of another length, so the keys passed on to the prober and the tunnel
// are exactly 32 bytes.
base::Result<base::Bytes> DecodeKey(const std::string& b64) {
  auto k = base::Base64Decode(b64);
  if (!k || k->size() != 32) return base::Fail("not a 32-byte base64 key");
  return *k;
}

std::string DnsList(const std::vector<std::string>& dns) {
  std::string s = "[";
  for (size_t i = 0; i < dns.size(); ++i) s += (i ? " " : "") + dns[i];
  return s + "]";
}

void CloseLink(const ladder::Outcome& out) {
  if (out.Link) out.Link->Close();
}
}  // namespace

std::string JoinIDs(const std::vector<catalog::Node>& nodes) {
  std::string s = "[";
  for (size_t i = 0; i < nodes.size(); ++i) s += (i ? " " : "") + nodes[i].id;
  return s + "]";
}

// Takes the first untried node in list order. With prefer_tls, and once something has been tried,
// untried nodes with a TLS entry go first: for A, B, C with TLS only on C, the order is A, C, B.
// When all are tried it falls back to the front, so cands must not be empty. The result refers
// into cands.
const catalog::Node& NextNode(const std::vector<catalog::Node>& cands, const catalog::KeySet& tried,
                              bool prefer_tls) {
  if (prefer_tls && !tried.empty()) {
    for (const auto& n : cands)
      if (!tried.count(n.Key()) && n.tls) return n;
  }
  for (const auto& n : cands)
    if (!tried.count(n.Key())) return n;
  return cands.front();
}

// Gives the node a tunnel, moving a live one or opening a new one. The result tells the climb what
// to do: `failure` blames this node and lets the climb go on, `startError` and `cancelled` end it,
// and otherwise `tunnel` is set. Every unsuccessful return closes the knock's link; on success the
// link stays open for the steps that follow.
Session::BringUp Session::bringUp(const catalog::Catalog& cat, const catalog::Node& node,
                                  const Keys& keys, const ladder::Outcome& out, Attempt& a) {
  auto& log = e.log();
  BringUp res;
  std::shared_ptr<TunnelApi> t;
  std::string live_address;
  {
    std::lock_guard lk(mu);
    // The shared pointer keeps the tunnel object alive for the calls below, which run without the
    // lock, even if a teardown drops the session's own reference meanwhile.
    t = tunnel;
    live_address = tunAddress;
  }
  bool reopened = false;
  if (t && grant().tunnel_ip != live_address) {
    // A new grant moved our tunnel address: moving the peer would keep sending from the old
    // one, which the node no longer routes to us. The interface is opened again with it.
    log.Warnf("T4R-174: the grant moved the tunnel address {} → {} → re-opening the interface",
              live_address, grant().tunnel_ip);
    {
      std::lock_guard lk(mu);
      // Another thread may have changed the member since it was read, so it is cleared only if it
      // still holds this tunnel. Closing happens after the lock is released.
      if (tunnel == t) tunnel.reset();
    }
    t->Close();
    t.reset();
    reopened = true;
  }
  if (t) {
    // A live tunnel moves to the new node in place.
    if (out.Link) out.Link->AllowLocalPort(t->LocalPort());
    // The link learned the port just before this, because the bridge drops datagrams from ports it
    // does not know.
    if (auto st = t->ReplacePeer(keys.peer, out.Endpoint); !st) {
      CloseLink(out);
      log.Errorf("T4R-174: moving the tunnel to {}:{} failed: {}", node.id, out.Port,
                 st.error().message());
      a.MarkLastStep("error");
      // Counted as a failure of this node, so the climb tries the next one. The session keeps its
      // tunnel.
      res.failure = "handshake";
    }
    res.tunnel = std::move(t);
    return res;
  }
  // A reopening keeps the published phase, path and port as they were.
  if (!reopened) {
    e.setState([&](Vpn2State& s) {
      s.phase = "starting";
      s.path = out.Path;
      s.port = out.Port;
    });
  }
  const auto& hooks = e.cfg().Hooks;
  // No other node could help without an interface, so this ends the climb.
  if (!hooks.OpenTUN) {
    CloseLink(out);
    res.startError = base::Error("the platform supplied no way to create the tunnel interface");
    return res;
  }
  // One copy of the grant serves both the interface settings and tunAddress below, so the recorded
  // address is the one the interface really got, even if the grant changes in between.
  auto g = grant();
  TunSettings ts{g.tunnel_ip, g.dns, kTunnelMTU};
  auto tun = hooks.OpenTUN(ts);
  if (!tun) {
    CloseLink(out);
    log.Errorf("T4R-174: the tunnel interface could not be created (address={} dns={} mtu={}): {}",
               g.tunnel_ip, DnsList(g.dns), kTunnelMTU, tun.error().message());
    res.startError = tun.error();
    return res;
  }
  UpConfig uc;
  uc.PrivateKey = keys.own;
  uc.PeerKey = keys.peer;
  uc.Endpoint = out.Endpoint;
  uc.KeepaliveSec = cat.persistent_keepalive_sec;
  uc.Fwmark = hooks.Sockets.Fwmark;
  if (hooks.Sockets.NewBind) uc.Bind = hooks.Sockets.NewBind();
  uc.Protect = hooks.Sockets.Protect;
  uc.NoRoaming = true;
  uc.ProbeName = e.cfg().ProbeName;
  if (out.Link) {
    // The bridge drops datagrams from ports it does not know: it must know the device's port
    // before the first handshake initiation leaves, or that initiation is lost and the
    // handshake waits for the next try. A later rebind (a kick) must reach the link the session
    // uses then, which a recovery or a leave may have replaced; until the session adopts a
    // link, this one is it.
    uc.OnListen = [self = weak_from_this(),
                   first = std::weak_ptr<ladder::Link>(out.Link)](uint16_t port) {
      // The weak pointers keep the device's callback from holding the session or the link alive.
      // The session's lock covers only the copy of the pointer and is released before the link is
      // called.
      std::shared_ptr<ladder::Link> l;
      if (auto s = self.lock()) {
        std::lock_guard lk(s->mu);
        l = s->link;
      }
      if (!l) l = first.lock();
      if (l) l->AllowLocalPort(port);
    };
  }
  // Must run without `mu` held: OnListen takes that lock and may fire during this call.
  auto up = e.up()(*tun, log, uc);
  if (!up) {
    CloseLink(out);
    res.startError = up.error();
    return res;
  }
  t = *up;
  // Admits the port the device reports now, in case OnListen did not deliver it.
  if (out.Link) out.Link->AllowLocalPort(t->LocalPort());
  bool stopped_meanwhile;
  {
    std::lock_guard lk(mu);
    // Reading `stopped` and publishing the tunnel share one locked section: either the teardown
    // finds the tunnel in the session, or this code sees the stop. Splitting them would leave a
    // gap in which neither closes the device.
    stopped_meanwhile = stopped;
    if (!stopped_meanwhile) {
      tunnel = t;
      tunAddress = g.tunnel_ip;
    }
  }
  if (stopped_meanwhile) {
    // The teardown ran during this bring-up and cannot see this device: close it here, or the
    // interface would outlive its session.
    CloseLink(out);
    t->Close();
    res.cancelled = true;
    return res;
  }
  res.tunnel = std::move(t);
  return res;
}

// Waits for a handshake newer than `since`. On a tunnel moved in place this matters, because an
// earlier handshake with the previous node must not count. On failure it counts a retry, marks the
// last step and closes the link, so the caller has only to go on.
bool Session::awaitFirstHandshake(TunnelApi& t, const catalog::Catalog& cat,
                                  const catalog::Node& node, const ladder::Outcome& out,
                                  system_clock::time_point since, Attempt& a) {
  // The catalog gives seconds with a fraction: 2.5 becomes 2'500'000'000 ns.
  auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(cat.path_policy.probe.window_sec));
  // Catches zero, negative values and fractions that round down to nothing.
  if (window < 1ns) window = kDefaultProbeWindow;
  if (t.AwaitHandshake(ctx.WithTimeout(window), since, kRehandshakeEvery)) return true;
  e.log().Warnf("T4R-174: {}:{} [{}] answered the knock but the tunnel got no handshake in {}",
                node.id, out.Port, out.Path, base::FormatDuration(window));
  a.CountRetry();
  a.MarkLastStep("timeout");
  CloseLink(out);
  return false;
}

// Sends a probe through the tunnel, since a handshake alone does not prove that data flows.
// Returns an empty string when the node is accepted, otherwise the result code that was also
// written to the last trace step.
std::string Session::verify(TunnelApi& t, const catalog::Node& node, const ladder::Outcome& out,
                            Attempt& a) {
  e.setState([&](Vpn2State& s) {
    s.phase = "verifying";
    std::string up_iso = node.country_iso;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& ch : up_iso) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    s.country = up_iso;
    s.node_id = node.id;
    s.city = node.city;
    s.path = out.Path;
    s.port = out.Port;
  });
  auto g = grant();
  std::string resolver = g.dns.empty() ? "" : g.dns.front();
  // Without an address or a resolver there is nothing to probe with, so the handshake has to be
  // enough and the node is accepted.
  if (g.tunnel_ip.empty() || resolver.empty()) {
    e.log().Warnf("usefulness probe skipped: tunnel_ip={} dns={}", logx::Quote(g.tunnel_ip),
                  DnsList(g.dns));
    return "";
  }
  std::string failure;
  switch (t.Probe(ctx, g.tunnel_ip, resolver, kProbeTimeout)) {
    case ProbeResult::kUseful:
      return "";
    case ProbeResult::kNothing:
      e.log().Warnf("T4R-174: {}:{} [{}] handshake ok but NOTHING came back through the tunnel",
                    node.id, out.Port, out.Path);
      a.MarkLastStep("no_data");
      failure = "no_data";
      break;
    case ProbeResult::kNoDns:
      e.log().Warnf("T4R-174: {}:{} [{}] tunnel carries data but its resolver {} does not answer",
                    node.id, out.Port, out.Path, resolver);
      a.MarkLastStep("dns_failed");
      failure = "dns_failed";
      break;
  }
  // Closes only the link. The tunnel stays with the session, and the next round's bringUp moves it
  // to another node instead of opening the interface again.
  CloseLink(out);
  return failure;
}

// Runs rounds until one of four ends: `won`; `cancelled`; `startError`, for a fault that no other
// node would cure; or none of these, when the ladder is exhausted and lastFailure and lastDetail
// say what was seen last. The deadline is checked between rounds, so a round begun before it runs
// to its end. Catalog and candidates are held by value because the forced refresh may replace
// both.
ClimbResult Session::climb(std::shared_ptr<const catalog::Catalog> cat,
                           std::vector<catalog::Node> cands, const std::shared_ptr<Attempt>& a,
                           system_clock::time_point deadline, bool recovering) {
  ClimbResult res;
  auto& log = e.log();
  std::string token;
  {
    auto g = grant();
    // Kept in a local for the whole climb, because the RefreshTLS callback below may replace it
    // between or during rounds.
    if (g.tls) token = g.tls->token;
  }
  catalog::KeySet tried;
  if (!cands.empty()) {
    const auto& first = cands.front();
    int wg_entries = 0;
    for (const auto& ep : first.entry_points) wg_entries += ep.IsWireGuard() ? 1 : 0;
    e.rec().Logf("wg_ladder_start",
                 {{"node", first.id},
                  {"entries", std::to_string(wg_entries)},
                  {"window", fmt::format("{}", cat->path_policy.probe.window_sec)},
                  {"via", first.via}});
  }
  log.Infof("ladder: {} node(s) {}, deadline in {}s, tls_token={} recovering={}", cands.size(),
            JoinIDs(cands),
            std::chrono::duration_cast<std::chrono::seconds>(deadline - e.now()).count(),
            Bool(!token.empty()), Bool(recovering));
  bool forced_refresh = false;
  bool last_round = false;
  int rounds = 0;
  for (;;) {
    if (ctx.Done()) {
      res.cancelled = true;
      return res;
    }
    ++rounds;
    // Untried nodes first; with a TLS token, after the first round, those with a TLS entry.
    if (tried.size() >= cands.size()) tried.clear();
    // A copy, so it does not depend on cands, which the refresh further down may replace.
    const catalog::Node node = NextNode(cands, tried, !token.empty());
    const auto round_start = std::chrono::steady_clock::now();
    // A recovery leaves the published phase and node alone until verify sets them.
    if (!recovering) {
      e.setState([&](Vpn2State& s) {
        s.phase = "knocking";
        s.node_id = node.id;
        s.city = node.city;
        s.via = node.via;
      });
    }
    auto key = DecodeKey(node.public_key);
    if (!key) {
      log.Errorf("T4R-174: node {} has an unusable public_key in the catalog → skipping it",
                 node.id);
      // Marked as tried so that the next pass picks another node. The `continue` below skips the
      // spacing and the last-round check, so an unusable key does not use up the last round.
      tried.insert(node.Key());
      if (tried.size() >= cands.size()) {
        if (!(e.now() < deadline)) {
          res.lastDetail = "catalog node keys unusable";
          return res;
        }
        // Every candidate's key is unusable and nothing else can change before the deadline:
        // pause between passes instead of spinning through them and flooding the log.
        if (!sleepCtx(ctx, kRoundSpacing)) {
          res.cancelled = true;
          return res;
        }
      }
      continue;
    }
    auto priv = tunnelKey();
    // The device's own key is needed at every node, so failing to get it ends the climb.
    if (!priv) {
      res.startError = priv.error();
      return res;
    }
    if (node.tls) {
      std::lock_guard lk(mu);
      seenTLS[node.id] = *node.tls;
    }
    // The round holds only a raw pointer to the prober, which must therefore live until Run has
    // returned.
    auto prober = e.makeProber(*priv, *key);
    ladder::Round round;
    round.Node = node;
    round.Token = token;
    round.Memory = node.IsChain() ? nullptr : &e.memory();
    round.NetKey = e.network().key;
    round.Prober = prober.get();
    round.OnlyTLS = req.only_tls;
    round.Resolve = e.cfg().Hooks.Resolve;
    // `token` is captured by reference: a new token serves the following rounds as well and, if
    // there was none before, makes NextNode start to prefer TLS nodes.
    round.RefreshTLS = [this, id_ = node.id, &token](const base::Context& c,
                                                     const std::string& stage) {
      auto r = refreshTLS(c, stage, id_, token);
      if (r.changed) token = r.token;
      return ladder::RefreshedTLS{r.tls, r.token, r.changed};
    };
    round.Event = [this](const std::string& name, const std::map<std::string, std::string>& p) {
      e.rec().Logf(name, p);
    };
    round.Log = log.With("ladder");
    auto out = round.Run(ctx);
    // Must come before the bring-up, whose MarkLastStep calls rewrite the last step added here.
    a->Trace(out.Trace);
    e.rec().Lifecycle("probe", "extension", out.ProbeReason(), id, uptime());
    e.rec().Logf(
        "wg_probe",
        {{"node", node.id}, {"round", std::to_string(rounds)}, {"result", out.ProbeReason()}});
    // A round without a detail keeps the one from an earlier round.
    if (!out.Detail.empty()) res.lastDetail = out.Detail;

    if (out.Answered) {
      std::string reason = recovering ? "alt_entry_after_failover" : out.Reason;
      // A plain pick is renamed when other nodes were tried before it in this pass: if A stays
      // silent and B answers, B wins as "alt_entry_after_n". After a full pass `tried` is empty
      // again, so the first node of the next pass keeps "probe_pick".
      if (!recovering && reason == "probe_pick" && !tried.empty()) reason = "alt_entry_after_n";
      // The result is ignored; a cancellation during this pause is picked up by the ctx.Done()
      // check after the bring-up steps.
      sleepCtx(ctx, kBringUpPause);
      // Taken before the bring-up, so a handshake that completes while bringUp is still running
      // counts as new.
      const auto bring_start = e.localNow();
      auto up = bringUp(*cat, node, Keys{*priv, *key}, out, *a);
      if (up.startError) {
        res.startError = up.startError;
        return res;
      }
      if (up.cancelled) {
        res.cancelled = true;
        return res;
      }
      std::string failure = up.failure;
      // The order of the conditions matters: after a failed bringUp the tunnel pointer is null and
      // must not be dereferenced.
      if (failure.empty() && !awaitFirstHandshake(*up.tunnel, *cat, node, out, bring_start, *a))
        failure = "handshake";
      if (failure.empty()) {
        failure = verify(*up.tunnel, node, out, *a);
        if (failure.empty()) {
          log.Infof(
              "tunnel useful on {}:{} [{}] — handshake and an answer through it in {}ms", node.id,
              out.Port, out.Path,
              std::chrono::duration_cast<std::chrono::milliseconds>(e.localNow() - bring_start)
                  .count());
          // The session takes over the link here. This is the one path that leaves it open; the
          // failing steps have closed it already.
          adopt(node, out);
          a->Won(out.Path, reason,
                 telemetry::AttemptEndpoint{node.id, out.Port, out.Transport, out.Path});
          res.won = true;
          return res;
        }
      }
      // A stop makes the handshake wait and the probe fail too, so the cancellation is checked
      // before the failure is put down to the node.
      if (ctx.Done()) {
        res.cancelled = true;
        return res;
      }
      res.lastFailure = failure;
    }
    tried.insert(node.Key());
    // Without a win, the attempt's endpoint names the last place knocked on. A later win
    // overwrites it.
    a->PointAtLastStep();
    // The last round tries a single node, apart from those skipped for an unusable key.
    if (last_round) break;
    if (e.now() < deadline) {
      // The spacing runs from the start of the round: one that took 1.2 s is followed by 1.8 s of
      // waiting, and one longer than 3 s leaves a negative wait.
      auto wait = kRoundSpacing - (std::chrono::steady_clock::now() - round_start);
      if (!sleepCtx(ctx, wait)) {
        res.cancelled = true;
        return res;
      }
      continue;
    }
    // The refresh happens at most once, and only if the catalog's policy allows it.
    if (forced_refresh || !cat->path_policy.ladder.RefreshCatalogBeforeTerminal()) break;
    forced_refresh = true;
    log.Warnf(
        "T4R-174: ready_deadline reached with no answer → forcing a catalog refresh for one last "
        "round");
    auto fresh = e.RefreshCatalog(ctx, true);
    if (!fresh) {
      // The last round still takes place, with the old candidates and `tried` as it is, so it goes
      // to the next untried node.
      log.Warnf("forced catalog refresh failed: {}", fresh.error().message());
    } else {
      a->Refreshed((*fresh)->version);
      auto more = e.candidates(**fresh, req, {}, false, "");
      // An error or an empty list keeps the old candidates, as NextNode needs at least one.
      if (more && !more->empty()) {
        cands = *more;
        cat = *fresh;
        // The new list starts from its first node, even if that one was tried under the old
        // catalog.
        tried.clear();
      }
    }
    // The loop goes straight on, without the usual spacing, since the deadline has already passed.
    last_round = true;
  }
  log.Warnf("T4R-174: ladder exhausted after {} round(s): {}", rounds, a->TraceSummary());
  return res;
}

}  // namespace kelbo::core
