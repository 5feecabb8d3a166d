// The local test service with kelbosvc in its client namespace, and the probes the daemon's
// end-to-end tests share.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/files.h"
#include "testbed/service/ns_services.h"
#include "testbed/service/testbed.h"
#include "tests/daemon_netns/daemon_client.h"
#include "tests/netns/services.h"
#include "tests/prerequisite.h"

namespace kelbo::daemon_testing {

namespace nt = netns_testing;

inline constexpr const char* kUplink = "eth0";

inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// What a client sends when it must not bypass the tunnel, and what the kill switch must stop
// when there is no tunnel: a datagram out of the physical link by device binding, one to the
// gateway on the link's own subnet, and one along the default route. Returns how many sends
// the system refused.
inline int SendLeakProbes(const nt::Netns& ns) {
  int refused = 0;
  struct Probe {
    const char* to;
    bool bind_uplink;
  };
  for (const Probe& p : {Probe{"203.0.113.80", true}, Probe{testbed::kClientGateway, false},
                         Probe{"203.0.113.80", false}}) {
    int fd;
    {
      nt::ScopedNetns in(ns);
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) continue;
    if (p.bind_uplink) ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kUplink, sizeof "eth0");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    ::inet_pton(AF_INET, p.to, &sa.sin_addr);
    const char payload[] = "leak?";
    if (::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 &&
        errno == EPERM) {
      ++refused;
    }
    ::close(fd);
  }
  return refused;
}

// The test page fetched from `ns`; the address the page server saw, or "" on failure.
inline std::string FetchPage(const testbed::Testbed& tb, const nt::Netns& ns) {
  auto r = ns.Exec({"curl", "-s", "-i", "--max-time", "8", tb.PageUrl()});
  if (!r || !Contains(*r, base::TrimSpace(testbed::PageServer::kPageBody))) return "";
  const std::string header = std::string(testbed::PageServer::kSeenFromHeader) + ": ";
  auto pos = r->find(header);
  if (pos == std::string::npos) return "";
  auto end = r->find_first_of("\r\n", pos);
  return r->substr(pos + header.size(), end - pos - header.size());
}

// One A query from `ns` to server:53, a few times; the answer's first address or "".
inline std::string ResolveA(const nt::Netns& ns, const std::string& server,
                            const std::string& name) {
  int fd;
  {
    nt::ScopedNetns in(ns);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, server.c_str(), &sa.sin_addr);
  std::string got;
  for (uint16_t id = 0x5100; id < 0x5105 && got.empty(); ++id) {
    auto q = testbed::DnsQueryA(name, id);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) {
      std::vector<uint8_t> r(512);
      ssize_t n = ::recv(fd, r.data(), r.size(), 0);
      r.resize(n > 0 ? static_cast<size_t>(n) : 0);
      got = testbed::DnsFirstA(r, id);
    }
  }
  ::close(fd);
  return got;
}

class DaemonTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    testbed::TestbedOptions o;
    auto c = testbed::LoadTestbedConfig(testbed::DefaultConfigPath());
    ASSERT_TRUE(c) << c.error().message();
    o.config = *c;
    auto tb = testbed::Testbed::Start(o);
    ASSERT_TRUE(tb) << tb.error().message();
    tb_ = std::move(*tb);
    auto paths = nt::PrivateDaemonPaths::Create();
    ASSERT_TRUE(paths) << paths.error().message();
    paths_ = std::move(*paths);
    auto mounts = tb_->DaemonMounts(paths_);
    ASSERT_TRUE(mounts) << mounts.error().message();
    mounts_ = *mounts;
    before_ = Snapshot();
  }

  const nt::Netns& Client() const { return tb_->ClientNs(); }
  std::string Sock() const { return paths_.HostPath("/run/kelbo") + "/vpn2.sock"; }
  std::string Resolv() const {
    return base::ReadFile(paths_.HostPath("/etc/resolv.conf")).value_or("");
  }
  std::string Snapshot() const { return NetworkSnapshot(Client()) + "resolv.conf:\n" + Resolv(); }
  std::string KillSwitch() const {
    auto r = CallLine(Sock(), R"({"cmd":"killSwitchStatus"})");
    return r ? *r : r.error().message();
  }

  // `wrapper` goes in front of the binary (a lower descriptor limit, say).
  Daemon StartDaemon(const std::vector<std::string>& wrapper = {}) {
    auto d = Daemon::Start(KELBOSVC_TESTBED_BIN, Client(), paths_, wrapper, &mounts_);
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return {};
    EXPECT_TRUE(d->WaitReady()) << d->Output() << d->Log();
    return std::move(*d);
  }

  // Sends `connect` and waits for its reply.
  base::Json Connect(const std::string& country, bool kill_switch) {
    auto r = Call(Sock(), "connect", {{"country", country}, {"kill_switch", kill_switch}}, 150s);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : base::Json();
  }

  std::unique_ptr<testbed::Testbed> tb_;
  nt::PrivateDaemonPaths paths_;
  nt::MountPlan mounts_;
  std::string before_;
};

// The text inside "table inet leakwatch { }": counts every packet that leaves eth0 unmarked
// after the daemon's own table (priority 0) let it through.
inline constexpr const char* kLeakWatch =
    "  counter leaked { }\n"
    "  chain out {\n"
    "    type filter hook output priority 10; policy accept;\n"
    "    oifname \"eth0\" meta mark != 30320 meta l4proto != ipv6-icmp counter name leaked\n"
    "  }\n";

}  // namespace kelbo::daemon_testing
