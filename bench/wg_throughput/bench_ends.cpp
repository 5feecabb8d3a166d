#include "bench/wg_throughput/bench_ends.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "tests/netns/services.h"

namespace kelbo::wgbench {

namespace nt = netns_testing;

End::~End() {
  if (!config_path.empty()) ::unlink(config_path.c_str());
}

long End::RssKiB() { return wggo ? wggo->process().RssKiB() : ours ? ours->RssKiB() : 0; }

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
