// One end of a benchmark tunnel in a network namespace: a wireguard-go node, or our device in
// a kelbo-wg-node process (plain or with offloads), configured with one peer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelbo-engine/base/error.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"
#include "tests/netns/wggo.h"

namespace kelbo::wgbench {

enum class Kind { kWireguardGo, kOurs, kOursOffload };

struct EndSpec {
  Kind kind = Kind::kOurs;
  netns_testing::WgKeyPair self, peer;
  std::string tunnel_addr;  // without prefix length (a /24 is put on the interface)
  std::string peer_tunnel;  // the peer's tunnel address, its one allowed IP
  std::string endpoint;     // empty: the peer's endpoint is learnt from its packets
  int listen_port = 51820;
  int persistent_keepalive = 0;
  int mtu = 1420;
  std::string node_binary;  // kelbo-wg-node, for our device
};

struct End {
  std::optional<netns_testing::WireguardGoNode> wggo;
  std::optional<netns_testing::Process> ours;
  std::string config_path;
  ~End();
  long RssKiB();
};

base::Result<std::unique_ptr<End>> StartEnd(const netns_testing::Netns& ns, const EndSpec& spec);

}  // namespace kelbo::wgbench
