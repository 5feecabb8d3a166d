// kelbosvc connected to the local test service, driven over its socket as the application
// drives it: the tunnel carries the test page and DNS, every phase reaches the subscribers,
// disconnect and shutdown put the client's network back exactly, and the kill switch lets no
// packet out of the physical link that is not the daemon's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/files.h"
#include "testbed/service/ns_services.h"
#include "testbed/service/testbed.h"
#include "tests/daemon_netns/daemon_client.h"
#include "tests/netns/services.h"

namespace kelbo::daemon_testing {
namespace {

namespace nt = netns_testing;
using base::Json;

constexpr const char* kUplink = "eth0";

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// What a client sends when it must not bypass the tunnel, and what the kill switch must stop
// when there is no tunnel: a datagram out of the physical link by device binding, one to the
// gateway on the link's own subnet, and one along the default route. Returns how many sends
// the system refused.
int SendLeakProbes(const nt::Netns& ns) {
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
std::string FetchPage(const testbed::Testbed& tb, const nt::Netns& ns) {
  auto r = ns.Exec({"curl", "-s", "-i", "--max-time", "8", tb.PageUrl()});
  if (!r || !Contains(*r, base::TrimSpace(testbed::PageServer::kPageBody))) return "";
  const std::string header = std::string(testbed::PageServer::kSeenFromHeader) + ": ";
  auto pos = r->find(header);
  if (pos == std::string::npos) return "";
  auto end = r->find_first_of("\r\n", pos);
  return r->substr(pos + header.size(), end - pos - header.size());
}

// One A query from `ns` to server:53, a few times; the answer's first address or "".
std::string ResolveA(const nt::Netns& ns, const std::string& server, const std::string& name) {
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
    if (!nt::Available()) GTEST_SKIP() << "needs root and network namespaces";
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
  std::string Resolv() const { return base::ReadFile(paths_.HostPath("/etc/resolv.conf")).value_or(""); }
  std::string Snapshot() const { return NetworkSnapshot(Client()) + "resolv.conf:\n" + Resolv(); }
  std::string KillSwitch() const {
    auto r = CallLine(Sock(), R"({"cmd":"killSwitchStatus"})");
    return r ? *r : r.error().message();
  }

  Daemon StartDaemon() {
    auto d = Daemon::Start(KELBOSVC_TESTBED_BIN, Client(), paths_, {}, &mounts_);
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return {};
    EXPECT_TRUE(d->WaitReady()) << d->Output() << d->Log();
    return std::move(*d);
  }

  // Sends `connect` and waits for its reply.
  Json Connect(const std::string& country, bool kill_switch) {
    auto r = Call(Sock(), "connect", {{"country", country}, {"kill_switch", kill_switch}}, 150s);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json();
  }

  std::unique_ptr<testbed::Testbed> tb_;
  nt::PrivateDaemonPaths paths_;
  nt::MountPlan mounts_;
  std::string before_;
};

TEST_F(DaemonTestbed, ConnectCarriesPageAndDnsAndDisconnectRestoresEverything) {
  Daemon d = StartDaemon();
  auto sub = Conn::Open(Sock());
  ASSERT_TRUE(sub && sub->Send("{\"cmd\":\"subscribe\"}\n"));
  ASSERT_TRUE(sub->ReadLine());

  Json reply = Connect("DE", false);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump() << "\n" << d.Log();

  // Every phase the connect went through reached the subscriber, in order, ending connected.
  std::vector<std::string> phases;
  while (phases.empty() || phases.back() != "connected") {
    auto n = sub->ReadLine(10s);
    ASSERT_TRUE(n) << n.error().message();
    phases.push_back((*base::ParseJson(*n))["data"]["phase"].get<std::string>());
  }
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "catalog");
  const std::vector<std::string> order = {"catalog", "access", "knocking", "starting", "verifying", "connected"};
  size_t at = 0;
  for (const auto& p : phases) {
    auto it = std::find(order.begin() + static_cast<long>(at), order.end(), p);
    ASSERT_NE(it, order.end()) << "phase " << p << " out of order";
    at = static_cast<size_t>(it - order.begin());
  }
  auto state = Call(Sock(), "state");
  ASSERT_TRUE(state);
  const Json& s = (*state)["result"];
  EXPECT_EQ(s["phase"], "connected");
  EXPECT_EQ(s["country"], "DE");
  const std::string node = s["node_id"].get<std::string>();

  // The tunnel is kelbo0 with policy routing into table 30320, and DNS points into it.
  auto link = Client().Ip({"-o", "addr", "show", "dev", "kelbo0"});
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(Contains(*Client().Ip({"-4", "rule"}), "30319:\tnot from all fwmark 0x7670 lookup 30320"));
  EXPECT_TRUE(Contains(*Client().Ip({"-4", "rule"}), "30318:\tfrom all lookup main suppress_prefixlength 0"));
  const std::string resolv = Resolv();
  EXPECT_TRUE(resolv.starts_with("# Kelbo: restored when the tunnel goes down\nnameserver ")) << resolv;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(resolv, m, std::regex("nameserver ([0-9.]+)")));
  const std::string resolver = m[1];

  // The page is reached through a node, not from the client's own address.
  const std::string seen = FetchPage(*tb_, Client());
  EXPECT_FALSE(seen.empty());
  EXPECT_NE(seen, testbed::kClientAddress);
  // DNS is answered by the node's resolver through the tunnel.
  const int queries = tb_->ResolverQueries(node);
  EXPECT_EQ(ResolveA(Client(), resolver, tb_->PageName()), "203.0.113.80");
  EXPECT_GT(tb_->ResolverQueries(node), queries);

  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect","args":{"reason":"user"}})", 30s), R"({"ok":true})");
  ASSERT_TRUE(nt::WaitFor([&] { return Snapshot() == before_; }, 10s)) << Snapshot() << "\nwas\n" << before_;
  auto idle = sub->ReadLine(10s);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(Contains(*idle, R"("phase":"idle")")) << *idle;
  EXPECT_EQ(FetchPage(*tb_, Client()), testbed::kClientAddress);

  // Connected again, then stopped by the system: the shutdown takes everything down too.
  ASSERT_EQ(Connect("NL", true)["result"]["ok"], true) << d.Log();
  EXPECT_EQ(d.Signal(SIGTERM), 0);
  EXPECT_EQ(Snapshot(), before_);
  EXPECT_TRUE(Contains(d.Log(), "service stopping (signal-terminated)"));
}

// Zero packets of anyone but the daemon leave the physical link while the kill switch is on:
// with the tunnel up, and after kelbo0 is deleted under it (the block holds). A counter
// behind the daemon's table sees every packet that the table let out of eth0 unmarked.
TEST_F(DaemonTestbed, KillSwitchLetsNothingOutButTheDaemonsOwnPackets) {
  Daemon d = StartDaemon();
  auto watch = nt::NftTable::Create(
      Client(), "leakwatch",
      "  counter leaked { }\n"
      "  chain out {\n"
      "    type filter hook output priority 10; policy accept;\n"
      "    oifname \"eth0\" meta mark != 30320 meta l4proto != ipv6-icmp counter name leaked\n"
      "  }\n");
  ASSERT_TRUE(watch) << watch.error().message();
  // Without the kill switch the probes do leave: the watch sees them.
  EXPECT_EQ(SendLeakProbes(Client()), 0);
  ASSERT_TRUE(nt::WaitFor([&] { return watch->CounterPackets("leaked").value_or(0) >= 3; }, 2s));
  const uint64_t base = *watch->CounterPackets("leaked");

  Json reply = Connect("DE", true);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump() << "\n" << d.Log();
  EXPECT_EQ(KillSwitch(), R"({"ok":true,"result":{"blocking":true,"holding":false,"tunnel":true}})");
  EXPECT_NE(FetchPage(*tb_, Client()), "");
  // Bound to eth0, or to the link's own subnet: refused; along the default route: tunnelled.
  EXPECT_EQ(SendLeakProbes(Client()), 2);
  EXPECT_EQ(watch->CounterPackets("leaked").value_or(999), base);

  // The interface disappears under the tunnel: the block holds without it.
  ASSERT_TRUE(Client().Ip({"link", "del", "kelbo0"}));
  ASSERT_TRUE(nt::WaitFor([&] {
    return KillSwitch() == R"({"ok":true,"result":{"blocking":true,"holding":true,"tunnel":false}})";
  }, 20s)) << KillSwitch() << "\n" << d.Log();
  EXPECT_TRUE(Contains(d.Log(), "the block HOLDS without a tunnel"));
  EXPECT_EQ(SendLeakProbes(Client()), 3);
  EXPECT_EQ(FetchPage(*tb_, Client()), "");
  EXPECT_EQ(watch->CounterPackets("leaked").value_or(999), base);

  // The user's disconnect gives the network back.
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");
  EXPECT_EQ(KillSwitch(), R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})");
  EXPECT_EQ(SendLeakProbes(Client()), 0);
  EXPECT_TRUE(nt::WaitFor([&] { return watch->CounterPackets("leaked").value_or(0) >= base + 3; }, 2s));
  EXPECT_EQ(d.Signal(SIGTERM), 0);
  watch = nt::NftTable();
  EXPECT_EQ(Snapshot(), before_);
}

}  // namespace
}  // namespace kelbo::daemon_testing
