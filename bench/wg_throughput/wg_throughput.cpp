// wg-throughput: iperf3 single-flow TCP between two network namespaces over veth, through
// raw veth, wireguard-go on both ends, our device on both ends and ours against
// wireguard-go, all in one run. Prints each figure with the resident memory of both ends'
// WireGuard processes while they carry the traffic; the last line is
// "ratio=<ours/wireguard-go>" for the both-ends comparison. Run as root.
//
//   wg-throughput [-t seconds] [-r rounds] [--plain-only]
// With several rounds each configuration shows its best round (the machine may be shared).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/wg_throughput/bench_ends.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"

namespace nt = kelbo::netns_testing;

namespace {

using kelbo::wgbench::Kind;

constexpr const char* kClientUnderlay = "192.0.2.1";
constexpr const char* kServerUnderlay = "192.0.2.2";
constexpr int kPort = 51820;
constexpr int kMtu = 1420;

std::string g_node_binary;

kelbo::base::Result<std::unique_ptr<kelbo::wgbench::End>> StartEnd(
    Kind kind, const nt::Netns& ns, const nt::WgKeyPair& self, const nt::WgKeyPair& peer,
    const std::string& tunnel_addr, const std::string& peer_tunnel, const std::string& endpoint) {
  kelbo::wgbench::EndSpec spec;
  spec.kind = kind;
  spec.self = self;
  spec.peer = peer;
  spec.tunnel_addr = tunnel_addr;
  spec.peer_tunnel = peer_tunnel;
  spec.endpoint = endpoint;
  spec.listen_port = kPort;
  spec.mtu = kMtu;
  spec.node_binary = g_node_binary;
  return kelbo::wgbench::StartEnd(ns, spec);
}

struct Figure {
  double gbps = 0;
  long client_rss = 0, server_rss = 0;
};

// Measures one configuration in fresh namespaces; nullopt for the kinds given means raw veth.
kelbo::base::Result<Figure> Measure(std::optional<Kind> client, std::optional<Kind> server,
                                    int seconds) {
  auto c = nt::Netns::Create("bench-c");
  auto s = nt::Netns::Create("bench-s");
  if (!c || !s) return kelbo::base::Fail("cannot create namespaces");
  if (auto st = nt::ConnectVeth(*c, *s,
                                nt::VethSpec::Addresses(std::string(kClientUnderlay) + "/24",
                                                        std::string(kServerUnderlay) + "/24"));
      !st) {
    return std::unexpected(st.error());
  }
  Figure fig;
  if (!client) {
    auto r = nt::Iperf(*s, kServerUnderlay, *c, seconds);
    if (!r) return std::unexpected(r.error());
    fig.gbps = r->bits_per_second / 1e9;
    return fig;
  }
  auto kc = nt::GenerateKeyPair();
  auto ks = nt::GenerateKeyPair();
  if (!kc || !ks) return kelbo::base::Fail("cannot make keys");
  auto srv = StartEnd(*server, *s, *ks, *kc, "100.64.0.2", "100.64.0.1", "");
  if (!srv) return std::unexpected(srv.error());
  auto cli = StartEnd(*client, *c, *kc, *ks, "100.64.0.1", "100.64.0.2",
                      std::string(kServerUnderlay) + ":" + std::to_string(kPort));
  if (!cli) return std::unexpected(cli.error());
  if (auto st = nt::Ping(*c, "100.64.0.2", 3); !st)
    return kelbo::base::Fail("no ping through the tunnel");
  auto r = nt::Iperf(*s, "100.64.0.2", *c, seconds, false, [&] {
    fig.client_rss = (*cli)->RssKiB();
    fig.server_rss = (*srv)->RssKiB();
  });
  if (!r) return std::unexpected(r.error());
  fig.gbps = r->bits_per_second / 1e9;
  return fig;
}

void Print(const std::string& name, const Figure& f) {
  if (f.client_rss || f.server_rss) {
    std::printf("%-34s %7.3f Gbit/s   rss client=%.1f MiB server=%.1f MiB\n", name.c_str(), f.gbps,
                f.client_rss / 1024.0, f.server_rss / 1024.0);
  } else {
    std::printf("%-34s %7.3f Gbit/s\n", name.c_str(), f.gbps);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int rounds = 1;
  bool plain_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-t" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "-r" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--plain-only") {
      plain_only = true;
    } else {
      std::fprintf(stderr, "usage: wg-throughput [-t seconds] [-r rounds] [--plain-only]\n");
      return 2;
    }
  }
  if (!nt::Available()) {
    std::fprintf(stderr, "wg-throughput: run as root (needs network namespaces)\n");
    return 1;
  }
  g_node_binary =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelbo-wg-node").string();

  struct Row {
    std::string name;
    std::optional<Kind> client, server;
  };
  std::vector<Row> rows = {
      {"raw veth", std::nullopt, std::nullopt},
      {"wireguard-go <-> wireguard-go", Kind::kWireguardGo, Kind::kWireguardGo},
      {"ours <-> ours", Kind::kOurs, Kind::kOurs},
      {"ours -> wireguard-go", Kind::kOurs, Kind::kWireguardGo},
  };
  if (!plain_only) {
    rows.push_back({"ours+offload <-> ours+offload", Kind::kOursOffload, Kind::kOursOffload});
    rows.push_back({"ours+offload -> wireguard-go", Kind::kOursOffload, Kind::kWireguardGo});
  }
  std::printf("iperf3 single TCP flow, %d s each, MTU %d (client -> server), best of %d round(s)\n",
              seconds, kMtu, rounds);
  std::vector<std::optional<Figure>> best(rows.size());
  std::vector<std::string> errors(rows.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < rows.size(); ++i) {
      auto f = Measure(rows[i].client, rows[i].server, seconds);
      if (!f) {
        errors[i] = f.error().message();
        continue;
      }
      if (!best[i] || f->gbps > best[i]->gbps) best[i] = *f;
    }
  }
  double wggo = 0, ours = 0;
  bool failed = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (!best[i]) {
      std::printf("%-34s failed: %s\n", row.name.c_str(), errors[i].c_str());
      failed = true;
      continue;
    }
    Print(row.name, *best[i]);
    if (row.client == Kind::kWireguardGo && row.server == Kind::kWireguardGo) wggo = best[i]->gbps;
    // The both-ends figure of the best data path we build counts for the ratio.
    if (row.client == row.server && row.client && row.client != Kind::kWireguardGo) {
      ours = std::max(ours, best[i]->gbps);
    }
  }
  std::printf("ratio=%.2f\n", wggo > 0 ? ours / wggo : 0.0);
  return failed ? 1 : 0;
}
