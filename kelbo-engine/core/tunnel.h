// The engine's view of its WireGuard tunnel and of the knock probe: the operations the
// pipeline, the session and the watchdog call, apart from the device that carries them out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/ladder/round.h"
#include "kelbo-engine/logx/logger.h"
#include "kelbo-engine/wireguard/bind.h"
#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::core {

struct TunnelStats {
  std::chrono::system_clock::time_point LastHandshake{};  // epoch: no handshake yet
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  bool HasHandshake() const { return LastHandshake.time_since_epoch().count() != 0; }
  // now - LastHandshake, or nullopt when there was none.
  std::optional<std::chrono::nanoseconds> HandshakeAge(
      std::chrono::system_clock::time_point now) const {
    if (!HasHandshake()) return std::nullopt;
    return now - LastHandshake;
  }
};

// Probe verdicts: the tunnel is useful, nothing came back, or something came back but no DNS.
enum class ProbeResult { kUseful = 0, kNothing = 1, kNoDns = 2 };

class TunnelApi {
 public:
  virtual ~TunnelApi() = default;
  virtual std::string Endpoint() = 0;
  virtual base::Status SetEndpoint(const std::string& endpoint) = 0;
  virtual base::Status ReplacePeer(const base::Bytes& peer, const std::string& endpoint) = 0;
  virtual base::Status Rehandshake() = 0;
  virtual base::Status Kick() = 0;
  virtual TunnelStats Stats() = 0;
  virtual bool AwaitHandshake(const base::Context& ctx, std::chrono::system_clock::time_point since,
                              std::chrono::nanoseconds per_try) = 0;
  virtual ProbeResult Probe(const base::Context& ctx, const std::string& tunnel_ip,
                            const std::string& resolver, std::chrono::nanoseconds timeout) = 0;
  // The local UDP port of the device's bind (0 when unknown): a TLS bridge lets it in.
  virtual uint16_t LocalPort() = 0;
  virtual void Close() = 0;
};

struct UpConfig {
  base::Bytes PrivateKey;
  base::Bytes PeerKey;
  std::string Endpoint;
  int64_t KeepaliveSec = 0;
  uint32_t Fwmark = 0;
  std::shared_ptr<wireguard::Bind> Bind;
  std::function<base::Status(wireguard::Bind&)> Protect;
  bool NoRoaming = true;
  std::string ProbeName;
  // The port of the device's sockets, each time they are bound and before anything is sent
  // from them (a TLS bridge lets that port in).
  std::function<void(uint16_t)> OnListen;
};

using TunnelUpFn = std::function<base::Result<std::shared_ptr<TunnelApi>>(
    std::shared_ptr<wireguard::Tun> tun, logx::Logger log, UpConfig cfg)>;

// A knock prober for one node: the device's tunnel key and the node's public key.
using ProberFactory = std::function<std::unique_ptr<ladder::Prober>(const base::Bytes& priv,
                                                                    const base::Bytes& node_pub)>;

}  // namespace kelbo::core
