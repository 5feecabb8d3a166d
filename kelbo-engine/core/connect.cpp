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
#include "kelbo-engine/core/time_text.h"
#include "kelbo-engine/core/session.h"
#include "kelbo-engine/core/session_record.h"
#include "kelbo-engine/hub/errors.h"

namespace kelbo::core {

namespace {
using base::OrderedJson;
using std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr auto kRoundSpacing = 3s;
constexpr auto kBringUpPause = 60ms;
constexpr auto kRehandshakeEvery = 1500ms;
constexpr auto kDefaultProbeWindow = 6s;
constexpr auto kProbeTimeout = 4s;
constexpr int kTunnelMTU = 1280;

std::string Elapsed(system_clock::time_point since, system_clock::time_point now) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(now - since).count());
}
std::string JoinIDs(const std::vector<catalog::Node>& nodes) {
  std::string s = "[";
  for (size_t i = 0; i < nodes.size(); ++i) s += (i ? " " : "") + nodes[i].id;
  return s + "]";
}
base::Result<base::Bytes> DecodeKey(const std::string& b64) {
  auto k = base::Base64Decode(b64);
  if (!k || k->size() != 32) return base::Fail("not a 32-byte base64 key");
  return *k;
}
}  // namespace

base::Status Engine::Connect(const base::Context& ctx, Request req) {
  if (req.started_by.empty()) req.started_by = "app";
  // A connect that will be refused leaves the running session's request file and the open
  // attempt alone; the check under the lock below still settles two racing connects.
  if (running()) return base::Fail("core: a session is already running");
  writeFile("connect-request.json", req.ToJson());
  sweepOpenAttempt();
  if (!running()) lostSessionReport();
  auto s = std::make_shared<Session>(*this, "s-" + base::RandomHex(4), req);
  {
    std::lock_guard lk(mu_);
    if (sess_) return base::Fail("core: a session is already running");
    sess_ = s;
  }
  // Cancelling the caller's context stops the session.
  auto watcher_done = base::Context::Background().WithCancel();
  std::thread watcher([ctx, s, watcher_done] {
    pollfd fds[2] = {{ctx.Fd(), POLLIN, 0}, {watcher_done.Fd(), POLLIN, 0}};
    while (!ctx.Done() && !watcher_done.Done()) ::poll(fds, 2, ctx.PollTimeoutMs(-1));
    if (ctx.Done() && !watcher_done.Done()) s->requestStop("cancelled");
  });
  auto failure = s->connect();
  watcher_done.Cancel();
  watcher.join();
  if (failure) {
    s->requestStop("connect-failed");
    s->teardown("connect_failed:" + failure->outcome, false);
    auto f = std::make_shared<const Vpn2Failure>(Vpn2Failure{
        failure->outcome, failure->stage, failure->code, failure->text, s->att ? s->att->id : ""});
    // A disconnect ended this connect: the user asked for idle. The flag is read in
    // publication order, so a disconnect that sets it later also publishes idle later.
    setState([&](Vpn2State& st) {
      if (s->userStopped) {
        st = Vpn2State{};
        return;
      }
      st.phase = "failed";
      st.failure = f;
      st.connected_at = 0;
    });
    return base::Fail(FailureError(f));
  }
  s->spawn([](std::shared_ptr<Session> self) { self->run(); });
  return {};
}

void Engine::lostSessionReport() {
  const auto path = cfg_.StateDir / "session.json";
  auto text = base::ReadFile(path);
  if (!text) return;
  ::unlink(path.c_str());
  auto rec = ReadSessionRecord(*text);
  if (!rec) return;
  cfg_.Log.Errorf(
      "T4R-174: previous session {} ended without a stop (last seen {}s ago, uptime {}s) → the "
      "holder was killed",
      rec->session_id, rec->SecondsSinceSeen(UnixSeconds(localNow())), rec->uptime_sec);
  rec_->LifecycleOf(rec->include_all_networks, "session-lost", "extension",
                    fmt::format("extension_killed last_uptime={}s", rec->uptime_sec),
                    rec->uptime_sec, rec->session_id);
  if (rec->attempt) {
    rec->attempt->Outcome = "S_EXTENSION_KILLED";
    rec->attempt->Stage = "handshake";
    rec->attempt->ErrorText = "holder killed without a stop record";
    rec_->Attempt(*rec->attempt);
  }
}

std::optional<catalog::TLSEntry> Session::knownTLS(const std::string& node_id) {
  std::lock_guard lk(mu);
  auto it = seenTLS.find(node_id);
  if (it == seenTLS.end()) return std::nullopt;
  return it->second;
}

Session::RefreshedTLS Session::refreshTLS(const base::Context& c, const std::string& stage,
                                          const std::string& node_id, const std::string& token) {
  RefreshedTLS none{std::nullopt, token, false};
  if (stage == "pin") {
    auto cat = e.RefreshCatalog(c, true);
    if (!cat) return none;
    for (const auto& n : (*cat)->nodes) {
      if (n.id != node_id || !n.tls) continue;
      auto known = knownTLS(node_id);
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
      Bool(req.only_tls), logx::Short(a->id), id);
  if (req.IsChain() && req.only_tls) {
    log.Warnf("T4R-174: only_tls ignored for a Multi Hop chain — pairs have no TLS path");
    req.only_tls = false;
  }

  auto fail = [&](std::string outcome, std::string stage, std::string code, std::string text) {
    std::vector<telemetry::Trace> trace;
    {
      std::lock_guard lk(a->mu);
      trace = a->trace;
    }
    Failure f = e.applyOfflineRule(Failure{outcome, stage, code, text}, trace);
    e.rec().Logf(
        "wg_connect_fail",
        {{"stage", f.stage}, {"detail", f.text}, {"elapsed_s", Elapsed(start, e.localNow())}});
    log.Errorf(
        "T4R-174: ════ CONNECT FAILED outcome={} stage={} code={} text={} after {}s attempt={} "
        "trace={}",
        f.outcome, f.stage, f.code, logx::Quote(f.text), Elapsed(start, e.localNow()),
        logx::Short(a->id), a->TraceSummary());
    e.finish(a, f.outcome, f.stage, f.code, f.text);
    return std::optional<Failure>(f);
  };
  auto cancelled = [&] {
    std::string reason = stopReason();
    log.Infof("connect cancelled ({}) after {}s attempt={}", reason, Elapsed(start, e.localNow()),
              logx::Short(a->id));
    e.finish(a, "C_CANCELLED", e.State().Phase2Stage(), "", reason);
    return std::optional<Failure>(Failure{"C_CANCELLED", "handshake", "", reason});
  };
  auto classified = [&](const base::Error& err, const std::string& stage) {
    auto c = Engine::classify(err);
    return fail(c.outcome, stage, c.code, c.text);
  };

  saveMarker();
  e.setState([&](Vpn2State& s) {
    s = Vpn2State{};
    s.phase = "catalog";
    s.country = req.country;
    s.attempt_id = a->id;
  });
  if (net.offline)
    log.Warnf(
        "T4R-174: the platform reports no network → connecting anyway; the handshake decides");
  e.prepareResolve(e.AnyCatalog(), "connect");

  auto cat = e.RefreshCatalog(ctx, false);
  if (!cat) {
    if (ctx.Done()) return cancelled();
    return classified(cat.error(), "catalog");
  }
  {
    std::lock_guard lk(a->mu);
    a->catalogVersion = (*cat)->version;
  }
  e.prepareResolve(*cat, "catalog");
  e.setState([](Vpn2State& s) { s.phase = "access"; });

  auto ident = e.ids().Get(ctx);
  if (!ident) return fail("C_CONFIG_INVALID", "access", "IDENTITY", ident.error().message());
  const bool had_id = ident->Registered();

  auto g = e.api().Access(ctx);
  if (!g) {
    if (ctx.Done()) return cancelled();
    auto cached = e.cachedGrant();
    if (!g.error().Is<hub::TransportError>() || !cached) return classified(g.error(), "access");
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
  auto deadline = system_clock::time_point(std::chrono::seconds(grant().ready_deadline));
  ClimbResult r = climb(*cat, *cands, a, deadline, false);
  if (r.won) {
    auto now = e.localNow();
    {
      std::lock_guard lk(a->mu);
      a->establishedAt = now;
    }
    {
      std::lock_guard lk(mu);
      established = now;
    }
    auto cur = current();
    std::string reason;
    {
      std::lock_guard lk(a->mu);
      reason = a->reason;
    }
    e.rec().Lifecycle("tunnel-up", req.started_by,
                      cur.path + " " + cur.node.id + ":" + std::to_string(cur.port), id, 0);
    e.rec().Logf("wg_connect_ok", {{"node", cur.node.id},
                                   {"path", cur.path},
                                   {"port", std::to_string(cur.port)},
                                   {"elapsed_s", Elapsed(start, now)}});
    log.Infof("════ CONNECTED via {} on {}:{} ({}) in {}s attempt={}", cur.path, cur.node.id,
              cur.port, reason, Elapsed(start, now), logx::Short(a->id));
    // A stop that arrived while the last bring-up succeeded must not publish "connected" or
    // leave a marker behind: the caller tears the session down as cancelled.
    if (ctx.Done()) return cancelled();
    saveMarker();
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
  if (r.startError)
    return fail("C_EXTENSION_START_FAILED", "start", "TUN", r.startError->message());
  if (r.lastFailure == "dns_failed") {
    return fail("K_DNS_INSIDE_TUNNEL_FAILED", "dns", "",
                "the tunnel is up, its resolver does not answer");
  }
  if (r.lastFailure == "handshake") {
    return fail("N_HANDSHAKE_TIMEOUT", "handshake", "",
                "the point answered a knock, the tunnel got no handshake on it");
  }
  if (r.lastFailure == "no_data") {
    return fail("K_NO_DATA_AFTER_HANDSHAKE", "handshake", "",
                "handshake done, no answer through the tunnel");
  }
  return fail("N_ALL_UDP_EXHAUSTED", "handshake", "",
              r.lastDetail.empty() ? "no entry point answered by ready_deadline" : r.lastDetail);
}

ClimbResult Session::climb(std::shared_ptr<const catalog::Catalog> cat,
                           std::vector<catalog::Node> cands, const std::shared_ptr<attempt>& a,
                           system_clock::time_point deadline, bool recovering) {
  ClimbResult res;
  auto& log = e.log();
  std::string token;
  {
    auto g = grant();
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
    // The next node: untried first; with a TLS token, after the first round prefer nodes with a
    // TLS entry.
    if (tried.size() >= cands.size()) tried.clear();
    const catalog::Node* pick = nullptr;
    if (!token.empty() && !tried.empty()) {
      for (const auto& n : cands) {
        if (!tried.count(n.Key()) && n.tls) {
          pick = &n;
          break;
        }
      }
    }
    if (!pick) {
      for (const auto& n : cands) {
        if (!tried.count(n.Key())) {
          pick = &n;
          break;
        }
      }
    }
    if (!pick) pick = &cands.front();
    const catalog::Node node_ = *pick;
    const auto round_start = std::chrono::steady_clock::now();
    if (!recovering) {
      e.setState([&](Vpn2State& s) {
        s.phase = "knocking";
        s.node_id = node_.id;
        s.city = node_.city;
        s.via = node_.via;
      });
    }
    auto key = DecodeKey(node_.public_key);
    if (!key) {
      log.Errorf("T4R-174: node {} has an unusable public_key in the catalog → skipping it",
                 node_.id);
      tried.insert(node_.Key());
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
    if (!priv) {
      res.startError = priv.error();
      return res;
    }
    if (node_.tls) {
      std::lock_guard lk(mu);
      seenTLS[node_.id] = *node_.tls;
    }
    auto prober = e.makeProber(*priv, *key);
    ladder::Round round;
    round.Node = node_;
    round.Token = token;
    round.Memory = node_.IsChain() ? nullptr : &e.memory();
    round.NetKey = e.network().key;
    round.Prober = prober.get();
    round.OnlyTLS = req.only_tls;
    round.Resolve = e.cfg().Hooks.Resolve;
    round.RefreshTLS = [this, id_ = node_.id, &token](const base::Context& c,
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
    {
      std::lock_guard lk(a->mu);
      a->trace.insert(a->trace.end(), out.Trace.begin(), out.Trace.end());
    }
    e.rec().Lifecycle("probe", "extension", out.ProbeReason(), id, uptime());
    e.rec().Logf(
        "wg_probe",
        {{"node", node_.id}, {"round", std::to_string(rounds)}, {"result", out.ProbeReason()}});
    if (!out.Detail.empty()) res.lastDetail = out.Detail;

    if (out.Answered) {
      std::string reason = recovering ? "alt_entry_after_failover" : out.Reason;
      if (!recovering && reason == "probe_pick" && !tried.empty()) reason = "alt_entry_after_n";
      auto set_last = [&](const char* result) {
        std::lock_guard lk(a->mu);
        if (!a->trace.empty()) a->trace.back().Result = result;
      };
      // Bring-up.
      sleepCtx(ctx, kBringUpPause);
      const auto bring_start = e.localNow();
      std::shared_ptr<TunnelApi> t;
      std::string live_address;
      {
        std::lock_guard lk(mu);
        t = tunnel;
        live_address = tunAddress;
      }
      std::string failure;
      bool reopened = false;
      if (t && grant().tunnel_ip != live_address) {
        // A new grant moved our tunnel address: moving the peer would keep sending from the old
        // one, which the node no longer routes to us. The interface is opened again with it.
        log.Warnf("T4R-174: the grant moved the tunnel address {} → {} → re-opening the interface",
                  live_address, grant().tunnel_ip);
        {
          std::lock_guard lk(mu);
          if (tunnel == t) tunnel.reset();
        }
        t->Close();
        t.reset();
        reopened = true;
      }
      if (t) {
        if (out.Link) out.Link->AllowLocalPort(t->LocalPort());
        if (auto st = t->ReplacePeer(*key, out.Endpoint); !st) {
          if (out.Link) out.Link->Close();
          log.Errorf("T4R-174: moving the tunnel to {}:{} failed: {}", node_.id, out.Port,
                     st.error().message());
          set_last("error");
          failure = "handshake";
        }
      } else {
        if (!reopened) {
          e.setState([&](Vpn2State& s) {
            s.phase = "starting";
            s.path = out.Path;
            s.port = out.Port;
          });
        }
        const auto& hooks = e.cfg().Hooks;
        if (!hooks.OpenTUN) {
          if (out.Link) out.Link->Close();
          res.startError =
              base::Error("the platform supplied no way to create the tunnel interface");
          return res;
        }
        auto g = grant();
        TunSettings ts{g.tunnel_ip, g.dns, kTunnelMTU};
        auto tun = hooks.OpenTUN(ts);
        if (!tun) {
          if (out.Link) out.Link->Close();
          std::string dns = "[";
          for (size_t i = 0; i < g.dns.size(); ++i) dns += (i ? " " : "") + g.dns[i];
          log.Errorf(
              "T4R-174: the tunnel interface could not be created (address={} dns={}] mtu={}): {}",
              g.tunnel_ip, dns, kTunnelMTU, tun.error().message());
          res.startError = tun.error();
          return res;
        }
        UpConfig uc;
        uc.PrivateKey = *priv;
        uc.PeerKey = *key;
        uc.Endpoint = out.Endpoint;
        uc.KeepaliveSec = cat->persistent_keepalive_sec;
        uc.Fwmark = hooks.Sockets.Fwmark;
        if (hooks.Sockets.NewBind) uc.Bind = hooks.Sockets.NewBind();
        uc.Protect = hooks.Sockets.Protect;
        uc.NoRoaming = true;
        uc.ProbeName = e.cfg().ProbeName;
        if (out.Link) {
          // The bridge drops datagrams from ports it does not know: it must know the device's
          // port before the first handshake initiation leaves, or that initiation is lost and
          // the handshake waits for the next try. A later rebind (a kick) must reach the link
          // the session uses then, which a recovery or a leave may have replaced; until the
          // session adopts a link, this one is it.
          uc.OnListen = [self = weak_from_this(),
                         first = std::weak_ptr<ladder::Link>(out.Link)](uint16_t port) {
            std::shared_ptr<ladder::Link> l;
            if (auto s = self.lock()) {
              std::lock_guard lk(s->mu);
              l = s->link;
            }
            if (!l) l = first.lock();
            if (l) l->AllowLocalPort(port);
          };
        }
        auto up = e.up()(*tun, log, uc);
        if (!up) {
          if (out.Link) out.Link->Close();
          res.startError = up.error();
          return res;
        }
        t = *up;
        if (out.Link) out.Link->AllowLocalPort(t->LocalPort());
        bool stopped_meanwhile;
        {
          std::lock_guard lk(mu);
          stopped_meanwhile = stopped;
          if (!stopped_meanwhile) {
            tunnel = t;
            tunAddress = g.tunnel_ip;
          }
        }
        if (stopped_meanwhile) {
          // The teardown ran during this bring-up and cannot see this device: close it here,
          // or the interface would outlive its session.
          if (out.Link) out.Link->Close();
          t->Close();
          res.cancelled = true;
          return res;
        }
      }
      if (failure.empty()) {
        auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(cat->path_policy.probe.window_sec));
        if (window < 1ns) window = kDefaultProbeWindow;
        if (!t->AwaitHandshake(ctx.WithTimeout(window), bring_start, kRehandshakeEvery)) {
          log.Warnf("T4R-174: {}:{} [{}] answered the knock but the tunnel got no handshake in {}",
                    node_.id, out.Port, out.Path, base::FormatDuration(window));
          {
            std::lock_guard lk(a->mu);
            ++a->retries;
          }
          set_last("timeout");
          if (out.Link) out.Link->Close();
          failure = "handshake";
        }
      }
      if (failure.empty()) {
        e.setState([&](Vpn2State& s) {
          s.phase = "verifying";
          std::string up_iso = node_.country_iso;
          for (auto& ch : up_iso)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          s.country = up_iso;
          s.node_id = node_.id;
          s.city = node_.city;
          s.path = out.Path;
          s.port = out.Port;
        });
        auto g = grant();
        std::string resolver = g.dns.empty() ? "" : g.dns.front();
        bool useful = true;
        if (g.tunnel_ip.empty() || resolver.empty()) {
          std::string dns = "[";
          for (size_t i = 0; i < g.dns.size(); ++i) dns += (i ? " " : "") + g.dns[i];
          log.Warnf("usefulness probe skipped: tunnel_ip={} dns={}]", logx::Quote(g.tunnel_ip),
                    dns);
        } else {
          auto verdict = t->Probe(ctx, g.tunnel_ip, resolver, kProbeTimeout);
          if (verdict == ProbeResult::kNothing) {
            log.Warnf("T4R-174: {}:{} [{}] handshake ok but NOTHING came back through the tunnel",
                      node_.id, out.Port, out.Path);
            set_last("no_data");
            failure = "no_data";
            useful = false;
          } else if (verdict == ProbeResult::kNoDns) {
            log.Warnf("T4R-174: {}:{} [{}] tunnel carries data but its resolver {} does not answer",
                      node_.id, out.Port, out.Path, resolver);
            set_last("dns_failed");
            failure = "dns_failed";
            useful = false;
          }
        }
        if (!useful && out.Link) out.Link->Close();
        if (useful) {
          log.Infof(
              "tunnel useful on {}:{} [{}] — handshake and an answer through it in {}ms", node_.id,
              out.Port, out.Path,
              std::chrono::duration_cast<std::chrono::milliseconds>(e.localNow() - bring_start)
                  .count());
          adopt(node_, out);
          {
            std::lock_guard lk(a->mu);
            a->path = out.Path;
            a->reason = reason;
            a->endpoint = telemetry::AttemptEndpoint{node_.id, out.Port, out.Transport, out.Path};
          }
          res.won = true;
          return res;
        }
      }
      if (ctx.Done()) {
        res.cancelled = true;
        return res;
      }
      res.lastFailure = failure;
    }
    tried.insert(node_.Key());
    {
      std::lock_guard lk(a->mu);
      if (!a->trace.empty()) {
        const auto& last = a->trace.back();
        a->endpoint = telemetry::AttemptEndpoint{
            last.NodeID, last.Port, last.Transport.empty() ? "udp" : last.Transport, last.Path};
      }
    }
    if (last_round) break;
    if (e.now() < deadline) {
      auto wait = kRoundSpacing - (std::chrono::steady_clock::now() - round_start);
      if (!sleepCtx(ctx, wait)) {
        res.cancelled = true;
        return res;
      }
      continue;
    }
    if (forced_refresh || !cat->path_policy.ladder.RefreshCatalogBeforeTerminal()) break;
    forced_refresh = true;
    log.Warnf(
        "T4R-174: ready_deadline reached with no answer → forcing a catalog refresh for one last "
        "round");
    auto fresh = e.RefreshCatalog(ctx, true);
    if (!fresh) {
      log.Warnf("forced catalog refresh failed: {}", fresh.error().message());
    } else {
      {
        std::lock_guard lk(a->mu);
        a->refreshed = true;
        a->catalogVersion = (*fresh)->version;
      }
      auto more = e.candidates(**fresh, req, {}, false, "");
      if (more && !more->empty()) {
        cands = *more;
        cat = *fresh;
        tried.clear();
      }
    }
    last_round = true;
  }
  log.Warnf("T4R-174: ladder exhausted after {} round(s): {}", rounds, a->TraceSummary());
  return res;
}

}  // namespace kelbo::core
