// One end of a benchmark tunnel in a network namespace: a wireguard-go node, or our device in
// a kelbo-wg-node process (plain or with offloads), configured with one peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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
  // CPU time (user and system, every thread) the end's process has used so far, in seconds.
  double CpuSeconds();
  pid_t wireguard_pid();  // the process carrying the tunnel (-1: none)
};

// CPU time of process `pid` so far, from its own counters (utime + stime of /proc/<pid>/stat),
// in seconds; 0 when the process is gone.
double CpuSeconds(pid_t pid);

// One iperf3 TCP transfer with `streams` flows at once, as the receiver saw it.
struct Transfer {
  double bits_per_second = 0;  // all flows together
  double bytes = 0;            // carried to the receiver
  long retransmits = 0;        // the sender's TCP retransmits over the run, all flows
};
// Runs an iperf3 server bound to `server_addr` in `server_ns` and a client in `client_ns` for
// `seconds`; `reverse` sends from the server. `during` runs half-way through. `congestion`
// names the TCP congestion control of the flows (empty: the kernel's default).
base::Result<Transfer> RunIperf(const netns_testing::Netns& server_ns,
                                const std::string& server_addr,
                                const netns_testing::Netns& client_ns, int seconds, int streams,
                                bool reverse = false, const std::function<void()>& during = {},
                                const std::string& congestion = "");

base::Result<std::unique_ptr<End>> StartEnd(const netns_testing::Netns& ns, const EndSpec& spec);

}  // namespace kelbo::wgbench
