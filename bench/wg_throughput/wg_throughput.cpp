// wg-throughput: iperf3 TCP between two network namespaces over veth, through raw veth,
// wireguard-go on both ends, our device on both ends (plain, and with TUN and UDP offloads) and
// ours against wireguard-go, with one flow and with four at once, all in one run. Each row
// gives the median of the rounds (the machine may be shared) with the lowest and highest, the
// senders' TCP retransmits, the CPU time both ends' WireGuard processes spent per gigabyte
// carried (from their own counters), and their resident memory under load. The summary lines
// give the ratios against raw veth and wireguard-go measured in this run; the last line is
// "ratio=<ours/wireguard-go>" for the both-ends comparison. Run as root.
//
//   wg-throughput [-t seconds] [-r rounds] [--plain-only] [--only NAME]...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
std::string g_congestion;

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
  long retransmits = 0;
  double cpu_per_gb = 0;  // seconds of CPU, both ends together, per gigabyte carried
  long client_rss = 0, server_rss = 0;
};

// Measures one configuration in fresh namespaces; nullopt for the kinds given means raw veth.
kelbo::base::Result<Figure> Measure(std::optional<Kind> client, std::optional<Kind> server,
                                    int streams, int seconds) {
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
    auto r = kelbo::wgbench::RunIperf(*s, kServerUnderlay, *c, seconds, streams, false, {},
                                      g_congestion);
    if (!r) return std::unexpected(r.error());
    fig.gbps = r->bits_per_second / 1e9;
    fig.retransmits = r->retransmits;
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
  const double cpu_before = (*cli)->CpuSeconds() + (*srv)->CpuSeconds();
  auto r = kelbo::wgbench::RunIperf(
      *s, "100.64.0.2", *c, seconds, streams, false,
      [&] {
        fig.client_rss = (*cli)->RssKiB();
        fig.server_rss = (*srv)->RssKiB();
      },
      g_congestion);
  if (!r) return std::unexpected(r.error());
  const double cpu = (*cli)->CpuSeconds() + (*srv)->CpuSeconds() - cpu_before;
  fig.gbps = r->bits_per_second / 1e9;
  fig.retransmits = r->retransmits;
  if (r->bytes > 0) fig.cpu_per_gb = cpu / (r->bytes / 1e9);
  return fig;
}

template <class T, class F>
double MedianOf(const std::vector<T>& xs, F f) {
  std::vector<double> v;
  for (const auto& x : xs) v.push_back(static_cast<double>(f(x)));
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Row {
  Row(std::string n, std::optional<Kind> c, std::optional<Kind> s, int flows = 1)
      : name(std::move(n)), client(c), server(s), streams(flows) {}
  std::string name;
  std::optional<Kind> client, server;
  int streams = 1;
  std::vector<Figure> rounds;
  std::string error;

  bool Both(Kind k) const { return client == k && server == k; }
  bool Raw() const { return !client; }
  double Gbps() const {
    return MedianOf(rounds, [](const Figure& f) { return f.gbps; });
  }
  double CpuPerGb() const {
    return MedianOf(rounds, [](const Figure& f) { return f.cpu_per_gb; });
  }
};

void Print(const Row& row) {
  if (row.rounds.empty()) {
    std::printf("%-40s failed: %s\n", row.name.c_str(), row.error.c_str());
    std::fflush(stdout);
    return;
  }
  double lo = row.rounds[0].gbps, hi = lo;
  long rss_c = 0, rss_s = 0;
  for (const Figure& f : row.rounds) {
    lo = std::min(lo, f.gbps);
    hi = std::max(hi, f.gbps);
    rss_c = std::max(rss_c, f.client_rss);
    rss_s = std::max(rss_s, f.server_rss);
  }
  const double retr = MedianOf(row.rounds, [](const Figure& f) { return f.retransmits; });
  std::printf("%-40s %7.3f Gbit/s (%6.3f-%6.3f)  retr %6.0f", row.name.c_str(), row.Gbps(), lo, hi,
              retr);
  if (!row.Raw()) {
    std::printf("  cpu %5.2f s/GB  rss %.1f/%.1f MiB", row.CpuPerGb(), rss_c / 1024.0,
                rss_s / 1024.0);
  }
  std::printf("\n");
  std::fflush(stdout);
}

std::string DefaultCongestion() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string name;
  return in >> name ? name : "kernel default";
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int rounds = 1;
  bool plain_only = false;
  std::vector<std::string> only;  // row names to run (all when empty)
  // The machine's own congestion control unless named: under BBR (which paces by the
  // smallest round trip it saw) a 0.2 ms veth pair measures how much latency a row adds under
  // load as much as what it can carry; `--cc cubic` measures the carrying alone.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-t" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "-r" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--plain-only") {
      plain_only = true;
    } else if (a == "--only" && i + 1 < argc) {
      only.push_back(argv[++i]);
    } else if (a == "--cc" && i + 1 < argc) {
      g_congestion = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: wg-throughput [-t seconds] [-r rounds] [--plain-only] [--cc ALGORITHM] "
                   "[--only NAME]...\n");
      return 2;
    }
  }
  if (!nt::Available()) {
    std::fprintf(stderr, "wg-throughput: run as root (needs network namespaces)\n");
    return 1;
  }
  g_node_binary =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelbo-wg-node").string();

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
  rows.push_back({"raw veth, 4 flows", std::nullopt, std::nullopt, 4});
  rows.push_back(
      {"wireguard-go <-> wireguard-go, 4 flows", Kind::kWireguardGo, Kind::kWireguardGo, 4});
  rows.push_back({"ours <-> ours, 4 flows", Kind::kOurs, Kind::kOurs, 4});
  if (!plain_only) {
    rows.push_back(
        {"ours+offload <-> ours+offload, 4 flows", Kind::kOursOffload, Kind::kOursOffload, 4});
  }
  if (!only.empty()) {
    std::erase_if(rows, [&](const Row& r) {
      return std::none_of(only.begin(), only.end(),
                          [&](const std::string& o) { return r.name == o; });
    });
  }
  std::printf(
      "iperf3 TCP (%s), %d s each, MTU %d (client -> server), median of %d round(s) "
      "(lowest-highest)\n",
      g_congestion.empty() ? DefaultCongestion().c_str() : g_congestion.c_str(), seconds, kMtu,
      rounds);
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      auto f = Measure(row.client, row.server, row.streams, seconds);
      if (!f) {
        row.error = f.error().message();
        continue;
      }
      row.rounds.push_back(*f);
    }
  }
  bool failed = false;
  for (const Row& row : rows) {
    Print(row);
    if (row.rounds.empty()) failed = true;
  }
  const auto find = [&](auto pred) -> const Row* {
    for (const Row& r : rows)
      if (!r.rounds.empty() && pred(r)) return &r;
    return nullptr;
  };
  const Row* raw1 = find([](const Row& r) { return r.Raw() && r.streams == 1; });
  const Row* raw4 = find([](const Row& r) { return r.Raw() && r.streams == 4; });
  const Row* go1 = find([](const Row& r) { return r.Both(Kind::kWireguardGo) && r.streams == 1; });
  const Row* go4 = find([](const Row& r) { return r.Both(Kind::kWireguardGo) && r.streams == 4; });
  const Row* plain1 = find([](const Row& r) { return r.Both(Kind::kOurs) && r.streams == 1; });
  const Row* off1 = find([](const Row& r) { return r.Both(Kind::kOursOffload) && r.streams == 1; });
  const Row* off4 = find([](const Row& r) { return r.Both(Kind::kOursOffload) && r.streams == 4; });
  const auto ratio = [](const Row* a, const Row* b) {
    return a && b && b->Gbps() > 0 ? a->Gbps() / b->Gbps() : 0.0;
  };
  if (off1 && raw1)
    std::printf("ours+offload / raw veth, 1 flow:   %5.1f %%\n", 100 * ratio(off1, raw1));
  if (off4 && raw4)
    std::printf("ours+offload / raw veth, 4 flows:  %5.1f %%\n", 100 * ratio(off4, raw4));
  if (plain1 && go1) std::printf("ours plain / wireguard-go, 1 flow: %5.2fx\n", ratio(plain1, go1));
  if (off4 && off1) std::printf("ours+offload, 4 flows / 1 flow:    %5.2fx\n", ratio(off4, off1));
  // The cost at each one's best rate: the row that carried the most.
  const auto best_cost = [&](auto pred) {
    const Row* best = nullptr;
    for (const Row& r : rows)
      if (!r.rounds.empty() && pred(r) && (!best || r.Gbps() > best->Gbps())) best = &r;
    return best ? best->CpuPerGb() : 0.0;
  };
  const double ours_cost =
      best_cost([](const Row& r) { return r.Both(Kind::kOurs) || r.Both(Kind::kOursOffload); });
  const double go_cost = best_cost([](const Row& r) { return r.Both(Kind::kWireguardGo); });
  if (ours_cost > 0 && go_cost > 0) {
    std::printf("CPU per GB at best rate: ours %.2f s, wireguard-go %.2f s (%.2f of it)\n",
                ours_cost, go_cost, ours_cost / go_cost);
  }
  (void)go4;
  double ours = 0;
  for (const Row* r : {plain1, off1})
    if (r) ours = std::max(ours, r->Gbps());
  std::printf("ratio=%.2f\n", go1 && go1->Gbps() > 0 ? ours / go1->Gbps() : 0.0);
  return failed ? 1 : 0;
}
