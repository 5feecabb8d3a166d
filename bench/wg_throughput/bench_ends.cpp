/*
 * Starts one end of a WireGuard tunnel in a network namespace, drives iperf3 between two
 * namespaces, and reads a process's CPU time from /proc. StartEnd either leaves the setup to
 * WireguardGoNode or writes a config file, spawns the node binary and addresses its interface
 * itself. The End it returns holds whichever process was started, and its counters are read from
 * that one. RunIperf takes only namespaces and an address, so the same call measures a tunnel or a
 * bare link.
 */
#include "bench/wg_throughput/bench_ends.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/netns/services.h"

namespace kelbo::wgbench {

namespace nt = netns_testing;

// The path is empty for a wireguard-go end, which writes no file here. Because StartEnd sets it
// before creating the file, its error returns also remove the key file when they drop the End.
End::~End() {
  if (!config_path.empty()) ::unlink(config_path.c_str());
}

// StartEnd fills only one of the two optionals; an End with neither reports 0.
long End::RssKiB() { return wggo ? wggo->process().RssKiB() : ours ? ours->RssKiB() : 0; }

double End::CpuSeconds() { return wireguard_pid() > 0 ? wgbench::CpuSeconds(wireguard_pid()) : 0; }

pid_t End::wireguard_pid() { return wggo ? wggo->process().pid() : ours ? ours->pid() : -1; }

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string f;
  // After the name: state (field 3) ... utime (14), stime (15).
  unsigned long long utime = 0, stime = 0;
  for (int field = 3; field <= 15 && fields >> f; ++field) {
    if (field == 14) utime = std::stoull(f);
    if (field == 15) stime = std::stoull(f);
  }
  // Both counters are in clock ticks: at 100 ticks per second, utime 250 and stime 50 give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

base::Result<Transfer> RunIperf(const nt::Netns& server_ns, const std::string& server_addr,
                                const nt::Netns& client_ns, int seconds, int streams, bool reverse,
                                const std::function<void()>& during,
                                const std::string& congestion) {
  constexpr int kPort = 5201;
  nt::SpawnOptions so;
  so.ns = &server_ns;
  so.log_path = "/tmp/" + server_ns.name() + "-iperf-server.log";
  // With -1 the server handles one client and then exits, so each call starts its own.
  auto server = nt::Process::Spawn(
      {"iperf3", "-s", "-1", "-B", server_addr, "-p", std::to_string(kPort)}, so);
  if (!server) return std::unexpected(server.error());
  // The client must not connect before the socket exists. -H drops the header of ss, so any output
  // at all means there is a listener on the port.
  const bool listening = nt::WaitFor(
      [&] {
        auto r = server_ns.Exec({"ss", "-Hltn", "sport = :" + std::to_string(kPort)});
        return r && !r->empty();
      },
      std::chrono::seconds(5));
  if (!listening) return base::Fail("iperf: server did not listen: " + server->Log());
  nt::SpawnOptions co;
  co.ns = &client_ns;
  co.log_path = "/tmp/" + client_ns.name() + "-iperf-client.json";
  std::vector<std::string> argv = {"iperf3", "-J",
                                   "-c",     server_addr,
                                   "-p",     std::to_string(kPort),
                                   "-t",     std::to_string(seconds),
                                   "-P",     std::to_string(std::max(1, streams))};
  if (reverse) argv.push_back("-R");
  if (!congestion.empty()) {
    argv.push_back("-C");
    argv.push_back(congestion);
  }
  auto client = nt::Process::Spawn(argv, co);
  if (!client) return std::unexpected(client.error());
  if (during) {
    // Half the run in milliseconds: 5 s gives 2500 ms. The callback runs on this thread while the
    // client is still sending, so it sees the processes under load.
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
    during();
  }
  int status = 0;
  // The client needs time beyond the transfer itself to connect and report, hence the 30 s margin.
  if (!client->WaitExit(std::chrono::seconds(seconds + 30), &status)) {
    return base::Fail("iperf: client did not finish");
  }
  // With -J the client prints a single JSON document, so the log is read only after it exits, and
  // before the file is unlinked.
  const std::string output = client->Log();
  ::unlink(co.log_path.c_str());
  server->Stop();
  ::unlink(so.log_path.c_str());
  Transfer t;
  try {
    auto j = nlohmann::json::parse(output);
    // iperf3 reports a failed run as JSON too, with an "error" member in place of usable sums.
    if (j.contains("error")) return base::Fail("iperf: " + j["error"].get<std::string>());
    const auto& end = j.at("end");
    t.bits_per_second = end.at("sum_received").at("bits_per_second").get<double>();
    t.bytes = end.at("sum_received").at("bytes").get<double>();
    // The count is absent where the sender cannot report it; the field then stays 0.
    if (end.at("sum_sent").contains("retransmits"))
      t.retransmits = end.at("sum_sent").at("retransmits").get<long>();
  } catch (const std::exception& e) {
    return base::Fail(std::string("iperf: output: ") + e.what());
  }
  return t;
}

base::Result<std::unique_ptr<End>> StartEnd(const nt::Netns& ns, const EndSpec& spec) {
  auto end = std::make_unique<End>();
  if (spec.kind == Kind::kWireguardGo) {
    nt::WgNodeSpec s =
        nt::WgNodeSpec::OnePeer(spec.self, spec.tunnel_addr + "/24", spec.peer.public_b64,
                                spec.endpoint, {spec.peer_tunnel + "/32"});
    s.mtu = spec.mtu;
    s.listen_port = spec.listen_port;
    s.peers[0].persistent_keepalive = spec.persistent_keepalive;
    auto n = nt::WireguardGoNode::Start(ns, s);
    if (!n) return std::unexpected(n.error());
    end->wggo.emplace(std::move(*n));
    return end;
  }
  std::string ifname = nt::UniqueIfName("kbn");
  end->config_path = "/tmp/" + ns.name() + "-" + ifname + ".conf";
  {
    // The file holds a private key: created private, not narrowed afterwards.
    const int fd = ::open(end->config_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail("cannot write " + end->config_path);
    ::close(fd);
    // Reopening truncates the file but keeps its 0600 mode. The stream closes at the end of this
    // block, so the whole configuration is on disk before the node is spawned to read it.
    std::ofstream conf(end->config_path);
    conf << "private_key=" << spec.self.PrivateHex() << "\nlisten_port=" << spec.listen_port
         << "\nreplace_peers=true\n"
         << "public_key=" << spec.peer.PublicHex() << "\n";
    if (!spec.endpoint.empty()) conf << "endpoint=" << spec.endpoint << "\n";
    if (spec.persistent_keepalive > 0) {
      conf << "persistent_keepalive_interval=" << spec.persistent_keepalive << "\n";
    }
    conf << "allowed_ip=" << spec.peer_tunnel << "/32\n";
  }
  nt::SpawnOptions opts;
  opts.ns = &ns;
  opts.log_path = end->config_path + ".log";
  std::vector<std::string> argv = {
      spec.node_binary,        "--ifname", ifname, "--config", end->config_path, "--mtu",
      std::to_string(spec.mtu)};
  if (spec.kind == Kind::kOursOffload) argv.push_back("--offload");
  auto p = nt::Process::Spawn(argv, opts);
  if (!p) return std::unexpected(p.error());
  end->ours.emplace(std::move(*p));
  // The wait also ends when the process dies, so a failed start does not cost the full 10 s; the
  // check below tells the two outcomes apart.
  bool ready = nt::WaitFor(
      [&] { return end->ours->Log().find("ready") != std::string::npos || !end->ours->Running(); },
      std::chrono::seconds(10));
  if (!ready || !end->ours->Running()) {
    return base::Fail("kelbo-wg-node did not start: " + end->ours->Log());
  }
  if (auto r = ns.Ip({"addr", "add", spec.tunnel_addr + "/24", "dev", ifname}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ns.Ip({"link", "set", ifname, "up"}); !r) return std::unexpected(r.error());
  return end;
}

}  // namespace kelbo::wgbench
