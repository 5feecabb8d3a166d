// bridge-throughput: iperf3 single-flow TCP between two network namespaces over veth, once over
// plain UDP and once carried by the TLS WebSocket bridge (our client bridge in the client
// namespace, the test bed's node bridge in front of the node), with our device on both ends
// and, as a reference, wireguard-go on both ends, all in one run. Prints each figure, each
// direction, with the CPU time per gigabyte carried of both WireGuard ends and, over the
// bridge, of the bridge's two ends (both run in this process: the client bridge and the test
// bed's node bridge); the last line is "ratio=<ours over the bridge / ours over UDP>". Run as
// root.
//
//   bridge-throughput [-t seconds] [--only wireguard-go|ours]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/wg_throughput/bench_ends.h"
#include "kelbo-engine/ladder/bridge.h"
#include "testbed/bridge/node_bridge.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"

namespace nt = kelbo::netns_testing;
using kelbo::wgbench::Kind;

namespace {

constexpr uint16_t kClientWgPort = 51821;
constexpr const char* kNodeUnderlay = "192.0.2.2";
constexpr const char* kBridgeAddr = "192.0.2.2:8443";
constexpr const char* kToken = "bench-token";

std::string g_node_binary;

struct Figure {
  double up_mbps = 0;
  double down_mbps = 0;
  double wg_cpu_per_gb = 0;      // both WireGuard ends, seconds per gigabyte
  double bridge_cpu_per_gb = 0;  // both bridge ends (this process), seconds per gigabyte
};

kelbo::base::Result<Figure> Measure(Kind kind, bool over_bridge, int seconds) {
  auto c = nt::Netns::Create("bbr-c");
  auto n = nt::Netns::Create("bbr-n");
  if (!c || !n) return kelbo::base::Fail("cannot create namespaces");
  if (auto st = nt::ConnectVeth(*c, *n, nt::VethSpec::Addresses("192.0.2.1/24", "192.0.2.2/24"));
      !st) {
    return std::unexpected(st.error());
  }
  auto nk = nt::GenerateKeyPair();
  auto ck = nt::GenerateKeyPair();
  if (!nk || !ck) return kelbo::base::Fail("cannot make keys");
  kelbo::wgbench::EndSpec node_spec;
  node_spec.kind = kind;
  node_spec.self = *nk;
  node_spec.peer = *ck;
  node_spec.tunnel_addr = "100.64.0.1";
  node_spec.peer_tunnel = "100.64.0.2";
  node_spec.node_binary = g_node_binary;
  auto wg_node = kelbo::wgbench::StartEnd(*n, node_spec);
  if (!wg_node) return std::unexpected(wg_node.error());

  std::unique_ptr<kelbo::testbed::NodeBridge> node_bridge;
  std::shared_ptr<kelbo::ladder::Bridge> bridge;
  std::string endpoint = std::string(kNodeUnderlay) + ":51820";
  if (over_bridge) {
    {
      nt::ScopedNetns in(*n);
      kelbo::testbed::NodeBridgeOptions o;
      o.listen = kBridgeAddr;
      o.node_udp = "127.0.0.1:51820";
      o.authorize = [](const std::string& t) { return t == kToken; };
      auto nb = kelbo::testbed::NodeBridge::Start(o);
      if (!nb) return std::unexpected(nb.error());
      node_bridge = std::move(*nb);
    }
    nt::ScopedNetns in(*c);
    kelbo::ladder::BridgeConfig cfg;
    cfg.Address = kBridgeAddr;
    cfg.PinSHA256 = node_bridge->Pin();
    cfg.Token = kToken;
    auto b = kelbo::ladder::OpenBridge(kelbo::base::Context::Background(), cfg);
    if (!b) return std::unexpected(b.error());
    bridge = *b;
    bridge->AllowLocalPort(kClientWgPort);
    endpoint = bridge->LocalAddr();
  }
  kelbo::wgbench::EndSpec cs;
  cs.kind = kind;
  cs.self = *ck;
  cs.peer = *nk;
  cs.tunnel_addr = "100.64.0.2";
  cs.peer_tunnel = "100.64.0.1";
  cs.endpoint = endpoint;
  cs.listen_port = kClientWgPort;
  cs.persistent_keepalive = 1;
  cs.node_binary = g_node_binary;
  auto wg_client = kelbo::wgbench::StartEnd(*c, cs);
  if (!wg_client) return std::unexpected(wg_client.error());
  if (auto st = nt::Ping(*c, "100.64.0.1", 5); !st)
    return kelbo::base::Fail("no tunnel: " + st.error().message());

  Figure f;
  const auto wg_cpu = [&] { return (*wg_node)->CpuSeconds() + (*wg_client)->CpuSeconds(); };
  const double wg_before = wg_cpu();
  const double self_before = kelbo::wgbench::CpuSeconds(::getpid());
  auto up = kelbo::wgbench::RunIperf(*n, "100.64.0.1", *c, seconds, 1);
  if (!up) return std::unexpected(up.error());
  auto down = kelbo::wgbench::RunIperf(*n, "100.64.0.1", *c, seconds, 1, true);
  if (!down) return std::unexpected(down.error());
  const double gb = (up->bytes + down->bytes) / 1e9;
  f.up_mbps = up->bits_per_second / 1e6;
  f.down_mbps = down->bits_per_second / 1e6;
  if (gb > 0) {
    f.wg_cpu_per_gb = (wg_cpu() - wg_before) / gb;
    if (bridge) f.bridge_cpu_per_gb = (kelbo::wgbench::CpuSeconds(::getpid()) - self_before) / gb;
  }
  if (bridge) bridge->Close();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [-t seconds] [--only wireguard-go|ours]\n", argv[0]);
      return 2;
    }
  }
  if (!nt::Available()) {
    std::fprintf(stderr, "bridge-throughput: needs root and network namespaces\n");
    return 2;
  }
  g_node_binary = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                   "wg_throughput/kelbo-wg-node")
                      .string();
  struct Row {
    const char* name;
    Kind kind;
  };
  double ratio = 0;
  for (const Row& row : {Row{"wireguard-go", Kind::kWireguardGo}, Row{"ours", Kind::kOurs}}) {
    if (!only.empty() && only != row.name) continue;
    auto udp = Measure(row.kind, false, seconds);
    if (!udp) {
      std::fprintf(stderr, "%s over UDP: %s\n", row.name, udp.error().what());
      return 1;
    }
    std::printf("%-13s over UDP:        up %8.1f Mbit/s  down %8.1f Mbit/s  wg cpu %5.2f s/GB\n",
                row.name, udp->up_mbps, udp->down_mbps, udp->wg_cpu_per_gb);
    std::fflush(stdout);
    auto tls = Measure(row.kind, true, seconds);
    if (!tls) {
      std::fprintf(stderr, "%s over the bridge: %s\n", row.name, tls.error().what());
      return 1;
    }
    ratio = (tls->up_mbps + tls->down_mbps) / (udp->up_mbps + udp->down_mbps);
    std::printf(
        "%-13s over the bridge: up %8.1f Mbit/s  down %8.1f Mbit/s  wg cpu %5.2f s/GB  bridge cpu "
        "%5.2f s/GB  (%.3f of UDP)\n",
        row.name, tls->up_mbps, tls->down_mbps, tls->wg_cpu_per_gb, tls->bridge_cpu_per_gb, ratio);
    std::fflush(stdout);
  }
  // The last row, our device, is the one the figure is kept for.
  std::printf("ratio=%.3f\n", ratio);
  return 0;
}
