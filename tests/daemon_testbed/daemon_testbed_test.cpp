// kelbosvc connected to the local test service, driven over its socket as the application
// drives it: the tunnel carries the test page and DNS, every phase reaches the subscribers,
// disconnect and shutdown put the client's network back exactly, and the kill switch lets no
// packet out of the physical link that is not the daemon's own.
#include <algorithm>
#include <regex>

#include <sys/stat.h>

#include "tests/daemon_testbed/testbed_fixture.h"

namespace kelbo::daemon_testing {
namespace {

namespace nt = netns_testing;
using base::Json;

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
  const std::vector<std::string> order = {"catalog",  "access",    "knocking",
                                          "starting", "verifying", "connected"};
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
  EXPECT_TRUE(
      Contains(*Client().Ip({"-4", "rule"}), "30319:\tnot from all fwmark 0x7670 lookup 30320"));
  EXPECT_TRUE(Contains(*Client().Ip({"-4", "rule"}),
                       "30318:\tfrom all lookup main suppress_prefixlength 0"));
  const std::string resolv = Resolv();
  EXPECT_TRUE(resolv.starts_with("# Kelbo: restored when the tunnel goes down\nnameserver "))
      << resolv;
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

  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect","args":{"reason":"user"}})", 30s),
            R"({"ok":true})");
  ASSERT_TRUE(nt::WaitFor([&] { return Snapshot() == before_; }, 10s)) << Snapshot() << "\nwas\n"
                                                                       << before_;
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
  auto watch = nt::NftTable::Create(Client(), "leakwatch", kLeakWatch);
  ASSERT_TRUE(watch) << watch.error().message();
  // Without the kill switch the probes do leave: the watch sees them.
  EXPECT_EQ(SendLeakProbes(Client()), 0);
  ASSERT_TRUE(nt::WaitFor([&] { return watch->CounterPackets("leaked").value_or(0) >= 3; }, 2s));
  const uint64_t base = *watch->CounterPackets("leaked");

  Json reply = Connect("DE", true);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump() << "\n" << d.Log();
  EXPECT_EQ(KillSwitch(),
            R"({"ok":true,"result":{"blocking":true,"holding":false,"tunnel":true}})");
  EXPECT_NE(FetchPage(*tb_, Client()), "");
  // Bound to eth0, or to the link's own subnet: refused; along the default route: tunnelled.
  EXPECT_EQ(SendLeakProbes(Client()), 2);
  EXPECT_EQ(watch->CounterPackets("leaked").value_or(999), base);

  // The interface disappears under the tunnel: the block holds without it.
  ASSERT_TRUE(Client().Ip({"link", "del", "kelbo0"}));
  ASSERT_TRUE(nt::WaitFor(
      [&] {
        return KillSwitch() ==
               R"({"ok":true,"result":{"blocking":true,"holding":true,"tunnel":false}})";
      },
      20s))
      << KillSwitch() << "\n"
      << d.Log();
  EXPECT_TRUE(Contains(d.Log(), "the block HOLDS without a tunnel"));
  EXPECT_EQ(SendLeakProbes(Client()), 3);
  EXPECT_EQ(FetchPage(*tb_, Client()), "");
  EXPECT_EQ(watch->CounterPackets("leaked").value_or(999), base);

  // The user's disconnect gives the network back.
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");
  EXPECT_EQ(KillSwitch(),
            R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})");
  EXPECT_EQ(SendLeakProbes(Client()), 0);
  EXPECT_TRUE(
      nt::WaitFor([&] { return watch->CounterPackets("leaked").value_or(0) >= base + 3; }, 2s));
  EXPECT_EQ(d.Signal(SIGTERM), 0);
  watch = nt::NftTable();
  EXPECT_EQ(Snapshot(), before_);
}

// Any local user may reach the socket. Unprivileged users holding 1,600 subscriptions and
// silent connections (one of them 1,200, ten more a share each, past the cap of all users
// together) leave root's calls answered at once and a connect that still brings the tunnel up;
// the refusals leave a few log lines, not one per connection; once the flood ends a user is
// served again.
TEST_F(DaemonTestbed, NoLocalUserCanWearTheSocketDown) {
  // The descriptor limit a service gets by default, below what the flood would take unbounded.
  Daemon d = StartDaemon({"prlimit", "--nofile=1024:1024", "--"});
  ASSERT_EQ(::chmod(paths_.root().c_str(), 0755), 0);
  auto nobody = FloodAsUser(65534, Sock(), 600, 600);
  ASSERT_TRUE(nobody) << nobody.error().message();
  EXPECT_EQ(nobody->result(), 0);
  std::vector<AsUser> others;
  for (uid_t uid = 61000; uid < 61010; ++uid) {
    auto u = FloodAsUser(uid, Sock(), 40, 0);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->result(), 0);
    others.push_back(std::move(*u));
  }

  // All users together are at their cap: one more user is refused at once, without a reply.
  auto latecomer = AsUser::Run(61020, [&] {
    auto r = CallLine(Sock(), R"({"cmd":"state"})", 5s);
    if (r) std::fprintf(stderr, "served past the cap: %s\n", r->c_str());
    return r ? 1 : 0;
  });
  ASSERT_TRUE(latecomer);
  EXPECT_EQ(latecomer->result(), 0);

  auto timed = [&](const std::string& line) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = CallLine(Sock(), line, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << line;
    return r ? *r : r.error().message();
  };
  EXPECT_TRUE(Contains(timed(R"({"cmd":"state"})"), R"("phase":"idle")"));
  EXPECT_EQ(timed(R"({"cmd":"disconnect"})"), R"({"ok":true})");

  Json reply = Connect("DE", false);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump() << "\n" << d.Log();
  EXPECT_TRUE(Contains(timed(R"({"cmd":"state"})"), R"("phase":"connected")"));
  EXPECT_NE(FetchPage(*tb_, Client()), "");
  EXPECT_EQ(timed(R"({"cmd":"disconnect"})"), R"({"ok":true})");

  const std::string log = d.Log();
  EXPECT_TRUE(Contains(log, "T4R-188: connection of uid 65534 refused: it holds 32, "));
  size_t refusals = 0;
  for (size_t at = 0; (at = log.find(" refused: it holds ", at)) != std::string::npos; ++at) {
    ++refusals;
  }
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 10u);

  // The flood ends: its places are given back, and an unprivileged call is served again.
  nobody = AsUser();
  others.clear();
  auto again = AsUser::Run(65534, [&] {
    auto r = CallLine(Sock(), R"({"cmd":"state"})", 5s);
    return r && Contains(*r, R"("ok":true)") ? 0 : 1;
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result(), 0);
  EXPECT_EQ(d.Signal(SIGTERM), 0);
}

}  // namespace
}  // namespace kelbo::daemon_testing
