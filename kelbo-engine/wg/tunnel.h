// The engine's tunnel: our WireGuard device on the daemon's TUN device, configured through
// the text configuration protocol, with the operations the connect pipeline, the session,
// the watchdog and the recoveries need, and the usefulness probe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/logx/logger.h"
#include "kelbo-engine/wg/tap.h"
#include "kelbo-engine/wireguard/bind.h"
#include "kelbo-engine/wireguard/device.h"
#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wg {

using Key = std::array<uint8_t, 32>;
using WallTime = std::chrono::system_clock::time_point;

struct UpConfig {
  Key PrivateKey{};
  Key PeerKey{};
  std::string Endpoint;
  int KeepaliveSec = 0;
  uint32_t Fwmark = 0;
  std::shared_ptr<wireguard::Bind> Bind;  // none: the device's standard bind
  std::function<base::Status(wireguard::Bind&)> Protect;
  bool NoRoaming = false;
  // Called with the local port each time the device's sockets are bound (at Up and at every
  // rebind), before anything is sent from them: a TLS bridge that lets only known ports in
  // learns the port before the first handshake reaches it.
  std::function<void(uint16_t)> OnListen;
};

struct Stats {
  WallTime LastHandshake{};  // the zero time: no handshake yet
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;

  // now - LastHandshake and true; 0 and false when there was no handshake.
  std::pair<std::chrono::nanoseconds, bool> HandshakeAge(WallTime now) const;
};

// Probe results.
inline constexpr int kProbeUseful = 0;
inline constexpr int kProbeNothing = 1;
inline constexpr int kProbeNoDNS = 2;

class Tunnel {
 public:
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  std::string Endpoint();
  base::Status SetEndpoint(const std::string& endpoint);
  base::Status ReplacePeer(const Key& peer, const std::string& endpoint);
  base::Status Rehandshake();
  base::Status Kick();
  wg::Stats Stats();
  bool WaitHandshake(const base::Context& ctx, WallTime since);
  bool AwaitHandshake(const base::Context& ctx, WallTime since, std::chrono::nanoseconds per_try);
  int Probe(const base::Context& ctx, const std::string& tunnel_ip, const std::string& resolver,
            std::chrono::nanoseconds timeout);
  void Close();
  // The local UDP port of the device's sockets (0 when unknown): a TLS bridge lets exactly this
  // port in.
  uint16_t ListenPort();

  // The probe's DNS name; a build setting, replaceable for tests.
  void SetProbeName(std::string name) { probe_name_ = std::move(name); }

 private:
  friend base::Result<std::unique_ptr<Tunnel>> Up(std::shared_ptr<wireguard::Tun> tun,
                                                  const logx::Logger& logger, UpConfig cfg);
  Tunnel() = default;

  std::unique_ptr<wireguard::Device> dev;
  std::shared_ptr<tap> tap_;
  std::shared_ptr<wireguard::Bind> bind;
  logx::Logger log;
  std::mutex mu;  // over peer, endpoint and every configuration write; taken alone
  Key peer{};
  std::string endpoint;
  int keepalive = 0;
  std::string probe_name_;
  std::once_flag closed_;
};

base::Result<std::unique_ptr<Tunnel>> Up(std::shared_ptr<wireguard::Tun> tun,
                                         const logx::Logger& logger, UpConfig cfg);

// The configuration texts, one per operation.
namespace texts {
std::string UpFirst(const UpConfig& cfg);
std::string UpSecond(const UpConfig& cfg);
std::string SetEndpoint(const Key& peer, const std::string& endpoint);
std::string Kick(const Key& peer, const std::string& endpoint);
std::string ReplacePeer(const Key& peer, const std::string& endpoint, int keepalive);
}  // namespace texts

// Reads the get operation's text into Stats.
Stats ParseStats(const std::string& get_text);
// Whether `s` shows a handshake newer than since - 1 s.
bool HandshakeSince(const Stats& s, WallTime since);

}  // namespace kelbo::wg
