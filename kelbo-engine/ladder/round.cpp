/*
 * Tries a node's entry points in turn until a handshake gets through. Run orders the WireGuard
 * points with the help of Memory, knocks on them one by one and returns at the first answer; if
 * they all stay silent, or OnlyTLS skips them, TLSStep opens a bridge and knocks through its local
 * address. Both fill the same Outcome and store what worked under NetKey. Memory, Resolve,
 * RefreshTLS and Event may be unset, but Prober must be set.
 */
#include "kelbo-engine/ladder/round.h"

#include <mutex>

#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/text.h"

namespace kelbo::ladder {

namespace {
std::string Join(const std::vector<std::string>& v, const char* sep, const char* none) {
  if (v.empty()) return none;
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}
using base::Bool;
// Drops the fraction: 12.9 ms gives 12, and anything under 1 ms gives 0.
int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

std::string Outcome::ProbeReason() const {
  return "hits=" + Join(Hits, ",", "-") + " miss=" + Join(Misses, ",", "-");
}

Outcome Round::Run(const base::Context& ctx) {
  Outcome out;
  std::vector<catalog::EntryPoint> udp;
  for (const auto& e : Node.entry_points) {
    if (e.IsWireGuard()) udp.push_back(e);
  }
  Memory::Remembered remembered;
  if (Memory) remembered = Memory->Get(NetKey);
  const bool tls_possible = Node.tls.has_value() && !Token.empty();
  if (remembered.port != 0) {
    // The other points keep their catalog order: 51820, 443, 4500 with 443 remembered becomes 443,
    // 51820, 4500. This must come before the cut below, which keeps only the first point.
    std::stable_partition(udp.begin(), udp.end(),
                          [&](const catalog::EntryPoint& e) { return e.port == remembered.port; });
  }
  // When the bridge was the way in last time, one UDP knock is enough before going back to it,
  // which saves a full window for each further silent point. The cut needs a usable bridge to fall
  // back on, and a non-empty list because resize(1) would otherwise add a blank entry point.
  const bool cut = remembered.tls && tls_possible && !udp.empty() && !OnlyTLS;
  if (cut) udp.resize(1);

  std::vector<std::string> ports;
  ports.reserve(udp.size());
  for (const auto& e : udp) ports.push_back(std::to_string(e.port));
  Log.Infof("round on {}: udp=[{}] tls={} remembered_port={} tls_worked_last={} only_tls={}",
            Node.id, Join(ports, " ", ""), Bool(tls_possible), remembered.port,
            Bool(remembered.tls), Bool(OnlyTLS));

  if (!OnlyTLS) {
    for (const auto& e : udp) {
      // Points not yet tried are left out of Misses, as nothing is known about them.
      if (ctx.Done()) return out;
      std::string endpoint = e.HostPort();
      if (Resolve) endpoint = Resolve(endpoint);
      auto [rtt, answered] = Prober->Knock(ctx, endpoint);
      if (!answered) {
        Log.Infof("knock {}:{} [wg] → silence", Node.id, e.port);
        out.Misses.push_back(std::to_string(e.port));
        out.Trace.push_back(Trace{Node.id, e.port, "wg", "", "timeout"});
        continue;
      }
      Log.Infof("knock {}:{} [wg] → answered in {}ms", Node.id, e.port, Millis(rtt));
      out.Hits.push_back(std::to_string(e.port) + ":" + std::to_string(Millis(rtt)));
      out.Trace.push_back(Trace{Node.id, e.port, "wg", "", "ok"});
      // This also clears the TLS flag, so the next round on this network is not cut to one point.
      if (Memory) Memory->RememberUDP(NetKey, e.port);
      out.Answered = true;
      out.Endpoint = endpoint;
      out.Path = "wg";
      out.Port = e.port;
      out.Transport = "udp";
      out.Reason = "probe_pick";
      return out;
    }
    // A knock the caller cut short proves no silence: nothing to forget, no TLS step.
    if (ctx.Done()) return out;
    // After a cut round only one point was tried, so its silence does not disprove the record and
    // the memory stays as it was.
    if (remembered.port != 0 && !cut && Memory) Memory->Forget(NetKey);
  }
  if (ctx.Done()) return out;
  if (tls_possible) {
    TLSStep(ctx, cut ? "tls_remembered" : "tls_after_udp", out);
  } else {
    Log.Infof("round on {}: every UDP point silent, no TLS step (node_tls={} token={})", Node.id,
              Bool(Node.tls.has_value()), Bool(!Token.empty()));
  }
  return out;
}

// Works on copies of the TLS entry and the token, so that a refresh can replace them for the retry
// without changing the Round.
void Round::TLSStep(const base::Context& ctx, const std::string& reason, Outcome& out) {
  catalog::TLSEntry tls = *Node.tls;
  std::string token = Token;
  bool retried = false;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    std::string address = tls.HostPort();
    if (Resolve) address = Resolve(address);
    // The zero Timeout selects the default, and the empty Control is left for the prober to fill
    // in.
    auto link = Prober->OpenBridge(ctx, BridgeConfig{address, tls.sha256, token, {}, {}});
    const int64_t t = Millis(std::chrono::steady_clock::now() - start);
    if (link) {
      Log.Infof("tls path to {} opened in {}ms", Node.id, t);
      if (Event) Event("wg_tls_open", {{"node", Node.id}, {"ms", std::to_string(t)}});
      std::shared_ptr<Link> l = *link;
      std::mutex knock_mu;  // leaf: the knock's devices report their ports from their threads
      // The loop after the knock reads this without the lock, which relies on Knock having
      // finished its callbacks before it returns.
      std::vector<uint16_t> knock_ports;
      auto [rtt, answered] = Prober->Knock(ctx, l->LocalAddr(), [&](uint16_t port) {
        std::lock_guard lk(knock_mu);
        knock_ports.push_back(port);
        l->AllowLocalPort(port);
      });
      // The throwaway devices are closed by now and their ports free for anyone to bind: a
      // process that took one must not take the tunnel's downlink through the bridge.
      for (uint16_t port : knock_ports) l->DisallowLocalPort(port);
      if (answered) {
        Log.Infof("knock {} [tls] → answered in {}ms ({})", Node.id, Millis(rtt), reason);
        out.Hits.push_back("tls:" + std::to_string(Millis(rtt)));
        out.Trace.push_back(Trace{Node.id, tls.port, "tls", "tcp", "ok"});
        if (Memory) Memory->RememberTLS(NetKey);
        out.Answered = true;
        out.Endpoint = l->LocalAddr();
        out.Path = "tls";
        out.Port = tls.port;
        out.Transport = "tcp";
        out.Reason = reason;
        // The bridge stays open and passes to the caller; a silent one is closed below instead.
        out.Link = l;
        return;
      }
      Log.Infof("knock {} [tls] → silence through an open bridge ({})", Node.id, l->Stats());
      l->Close();
      out.Misses.push_back("tls");
      out.Trace.push_back(Trace{Node.id, tls.port, "tls", "tcp", "timeout"});
      return;
    }
    std::string stage, detail;
    // An error that carries no StageError leaves the stage empty, so it never leads to a refresh.
    if (const auto* se = link.error().As<StageError>()) {
      stage = se->Stage;
      detail = se->Detail;
    } else {
      detail = link.error().message();
    }
    Log.Warnf("T4R-174: tls path to {} failed at stage={} after {}ms: {}", Node.id, stage, t,
              detail);
    if (Event) {
      Event("wg_tls_fail",
            {{"node", Node.id}, {"stage", stage}, {"detail", detail}, {"ms", std::to_string(t)}});
    }
    // Only a new pin or a new token could cure these two stages; a "tcp" failure ends the step at
    // once. Since `retried` is set before the refresh, there is at most one refresh and at most
    // two bridge attempts.
    if (!retried && RefreshTLS && (stage == "pin" || stage == "upgrade") && !ctx.Done()) {
      retried = true;
      RefreshedTLS r = RefreshTLS(ctx, stage);
      if (r.Changed && r.TLS && !r.Token.empty()) {
        Log.Infof("tls path: retrying once with refreshed {}",
                  stage == "pin" ? "catalog" : "access");
        tls = *r.TLS;
        token = r.Token;
        continue;
      }
      Log.Warnf("tls path: nothing changed after the {} refresh → the step failed", stage);
    }
    // Only an upgrade failure shows its detail, without the doubled word: "upgrade" with "upgrade
    // 401" gives "tls: upgrade 401". A "tcp" failure gives "tls: tcp", with the trailing space
    // trimmed.
    std::string shown = stage + " ";
    if (stage == "upgrade") {
      shown += detail.starts_with("upgrade ") ? detail.substr(8) : detail;
    }
    out.Detail = "tls: " + base::TrimSpace(shown);
    out.Misses.push_back("tls");
    out.Trace.push_back(Trace{Node.id, tls.port, "tls", "tcp", "error"});
    return;
  }
}

}  // namespace kelbo::ladder
