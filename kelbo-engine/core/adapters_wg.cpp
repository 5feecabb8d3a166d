// The engine's tunnel over the in-process WireGuard device.
#include <algorithm>

#include "kelbo-engine/core/adapters.h"
#include "kelbo-engine/wg/tunnel.h"

namespace kelbo::core {

namespace {
// Copies at most the key's length: a shorter input would leave zeros at the end and a longer one
// would be cut, without an error. The callers therefore check for 32 bytes first.
wg::Key ToKey(const base::Bytes& b) {
  wg::Key k{};
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

// Presents a wg::Tunnel, which it owns alone, as the engine's TunnelApi, translating key,
// statistics and probe types on the way.
class WgTunnel : public TunnelApi {
 public:
  explicit WgTunnel(std::unique_ptr<wg::Tunnel> t) : t_(std::move(t)) {}
  std::string Endpoint() override { return t_->Endpoint(); }
  base::Status SetEndpoint(const std::string& endpoint) override {
    return t_->SetEndpoint(endpoint);
  }
  base::Status ReplacePeer(const base::Bytes& peer, const std::string& endpoint) override {
    // Checked here because ToKey would quietly pad or cut a key of another length.
    if (peer.size() != 32) return base::Fail("wg: peer key is not 32 bytes");
    return t_->ReplacePeer(ToKey(peer), endpoint);
  }
  base::Status Rehandshake() override { return t_->Rehandshake(); }
  base::Status Kick() override { return t_->Kick(); }
  TunnelStats Stats() override {
    auto s = t_->Stats();
    return TunnelStats{s.LastHandshake, s.RxBytes, s.TxBytes};
  }
  bool AwaitHandshake(const base::Context& ctx, std::chrono::system_clock::time_point since,
                      std::chrono::nanoseconds per_try) override {
    return t_->AwaitHandshake(ctx, since, per_try);
  }
  ProbeResult Probe(const base::Context& ctx, const std::string& tunnel_ip,
                    const std::string& resolver, std::chrono::nanoseconds timeout) override {
    // Only the two named failures reject the tunnel; whatever else the probe returns counts as
    // useful.
    switch (t_->Probe(ctx, tunnel_ip, resolver, timeout)) {
      case wg::kProbeNothing:
        return ProbeResult::kNothing;
      case wg::kProbeNoDNS:
        return ProbeResult::kNoDns;
      default:
        return ProbeResult::kUseful;
    }
  }
  uint16_t LocalPort() override { return t_->ListenPort(); }
  void Close() override { t_->Close(); }

 private:
  std::unique_ptr<wg::Tunnel> t_;
};
}  // namespace

TunnelUpFn DefaultTunnelUp() {
  return [](std::shared_ptr<wireguard::Tun> tun, const logx::Logger& log,
            const UpConfig& cfg) -> base::Result<std::shared_ptr<TunnelApi>> {
    // A refusal must close the interface itself: Session::bringUp does not close it when the start
    // fails.
    if (cfg.PrivateKey.size() != 32 || cfg.PeerKey.size() != 32) {
      if (tun) tun->Close();
      return base::Fail("wg: configuration refused: keys must be 32 bytes");
    }
    wg::UpConfig uc;
    uc.PrivateKey = ToKey(cfg.PrivateKey);
    uc.PeerKey = ToKey(cfg.PeerKey);
    uc.Endpoint = cfg.Endpoint;
    uc.KeepaliveSec = static_cast<int>(cfg.KeepaliveSec);
    uc.Fwmark = cfg.Fwmark;
    uc.Bind = cfg.Bind;
    uc.Protect = cfg.Protect;
    uc.NoRoaming = cfg.NoRoaming;
    uc.OnListen = cfg.OnListen;
    // The configuration, OnListen included, has to be complete before this call, since the
    // listening port must be reported before the first handshake leaves.
    auto t = wg::Up(std::move(tun), log, uc);
    if (!t) return std::unexpected(t.error());
    // Set before the tunnel is handed out, so no probe can run with the wrong name. An empty name
    // leaves the tunnel's own setting alone.
    if (!cfg.ProbeName.empty()) (*t)->SetProbeName(cfg.ProbeName);
    return std::shared_ptr<TunnelApi>(std::make_shared<WgTunnel>(std::move(*t)));
  };
}

}  // namespace kelbo::core
