// Debian's `wireguard-go` as a black-box WireGuard node in a namespace, configured through
// `wg`, and WireGuard key pairs for tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"

namespace kelbo::netns_testing {

struct WgKeyPair {
  std::string private_b64;  // as `wg genkey` prints it
  std::string public_b64;
  std::array<uint8_t, 32> private_key{};
  std::array<uint8_t, 32> public_key{};
  std::string PrivateHex() const;  // the configuration protocol's form
  std::string PublicHex() const;
};

// A fresh key pair from `wg genkey` / `wg pubkey`.
base::Result<WgKeyPair> GenerateKeyPair();
// Base64 key (44 characters) to 64 lower-case hex digits; empty on malformed input.
std::string KeyB64ToHex(const std::string& b64);

struct WgPeerSpec {
  std::string public_b64;
  std::string endpoint;  // "192.0.2.1:51820"; empty: none (the node learns it)
  std::vector<std::string> allowed_ips = {"0.0.0.0/0"};
  int persistent_keepalive = 0;
  std::string preshared_b64;
};

struct WgNodeSpec {
  WgKeyPair keys;
  int listen_port = 51820;
  std::string tunnel_addr;  // "100.64.0.1/24", put on the interface; empty: none
  int mtu = 1420;
  uint32_t fwmark = 0;
  std::vector<WgPeerSpec> peers;

  // A node with one peer, listening on 51820.
  static WgNodeSpec OnePeer(const WgKeyPair& keys, std::string tunnel_addr, std::string peer_b64,
                            std::string endpoint, std::vector<std::string> allowed_ips) {
    WgNodeSpec s;
    s.keys = keys;
    s.tunnel_addr = std::move(tunnel_addr);
    WgPeerSpec p;
    p.public_b64 = std::move(peer_b64);
    p.endpoint = std::move(endpoint);
    p.allowed_ips = std::move(allowed_ips);
    s.peers.push_back(std::move(p));
    return s;
  }
};

// One `wireguard-go -f <if>` in `ns`. The interface name is unique on the machine (the
// control socket lives in the shared /var/run/wireguard).
class WireguardGoNode {
 public:
  static base::Result<WireguardGoNode> Start(const Netns& ns, const WgNodeSpec& spec);

  WireguardGoNode() = default;
  WireguardGoNode(WireguardGoNode&&) = default;
  WireguardGoNode& operator=(WireguardGoNode&&) = default;
  ~WireguardGoNode();

  const std::string& ifname() const { return ifname_; }
  Process& process() { return proc_; }
  const WgKeyPair& keys() const { return spec_.keys; }

  // `wg set <if> args...` in the node's namespace.
  base::Status Set(const std::vector<std::string>& args);
  // `wg setconf <if> <file>` with `conf` as the file's text.
  base::Status SetConf(const std::string& conf);
  // `wg show <if> dump`.
  base::Result<std::string> Dump() const;
  // The peer's latest handshake as Unix seconds (0: none), from `wg show latest-handshakes`.
  base::Result<int64_t> LatestHandshake(const std::string& peer_b64) const;
  // The peer's current endpoint as the node sees it ("(none)" when unknown).
  base::Result<std::string> PeerEndpoint(const std::string& peer_b64) const;
  // Transfer counters of the peer: received and sent bytes.
  base::Result<std::pair<uint64_t, uint64_t>> Transfer(const std::string& peer_b64) const;
  void Stop();

 private:
  const Netns* ns_ = nullptr;
  WgNodeSpec spec_;
  std::string ifname_;
  Process proc_;
};

}  // namespace kelbo::netns_testing
