// kelbosvc connected to the local test service, driven over its socket as the application
// drives it: the tunnel carries the test page and DNS, every phase reaches the subscribers,
// disconnect and shutdown put the client's network back exactly, and the kill switch lets no
// packet out of the physical link that is not the daemon's own.
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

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

// As `uid`: opens `n` subscriptions one after another and keeps those the daemon serves (their
// first notice arrives; a refused one is closed without it). The result is how many it holds.
base::Result<AsUser> HoldSubscriptions(uid_t uid, const std::string& socket, int n) {
  return AsUser::Run(
      uid,
      [&] {
        static std::vector<Conn> held;  // the child's own, kept until it is released
        for (int i = 0; i < n; ++i) {
          auto c = Conn::Open(socket);
          if (!c || !c->Send("{\"cmd\":\"subscribe\"}\n") || !c->ReadLine(3s)) continue;
          held.push_back(std::move(*c));
        }
        return static_cast<int>(held.size());
      },
      120s);
}

// As `uid`: `n` calls of "state" one after another, each begun as soon as the last reply
// arrived. The result is how many were answered.
base::Result<AsUser> CallInTurn(uid_t uid, const std::string& socket, int n) {
  return AsUser::Run(
      uid,
      [&] {
        int answered = 0;
        for (int i = 0; i < n; ++i) {
          auto r = CallLine(socket, R"({"cmd":"state"})", 3s);
          answered += r && Contains(*r, R"("ok":true)");
        }
        return answered;
      },
      120s);
}

// The daemon's peak resident memory so far, in KiB.
long PeakRssKib(pid_t pid) {
  const std::string status =
      base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Any local user may reach the socket. One user floods it; nine more take every place the
// users share; a tenth who holds only a few connections is still served, every flooder holds
// no more than its own cap, root's calls stay fast and its connect brings the tunnel up. The
// refusals leave a few log lines, not one per connection. Once the flood ends, a user holding
// all but one of its places is served call after call.
TEST_F(DaemonTestbed, NoLocalUserCanWearTheSocketDown) {
  // The unit's descriptor limit.
  Daemon d = StartDaemon({"prlimit", "--nofile=4096:4096", "--"});
  ASSERT_EQ(::chmod(paths_.root().c_str(), 0755), 0);
  constexpr int kPerUser = 32;

  auto flooder = HoldSubscriptions(65534, Sock(), 200);
  ASSERT_TRUE(flooder) << flooder.error().message();
  EXPECT_EQ(flooder->result(), kPerUser);
  // Silent connections beyond its cap are refused at once, with a few log lines.
  auto silent = FloodAsUser(65534, Sock(), 0, 600);
  ASSERT_TRUE(silent) << silent.error().message();
  std::vector<AsUser> others;
  int held_by_others = 0;
  for (uid_t uid = 61000; uid < 61009; ++uid) {
    auto u = HoldSubscriptions(uid, Sock(), 40);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_LE(u->result(), kPerUser) << uid;
    held_by_others += u->result();
    others.push_back(std::move(*u));
  }
  // The shared places are all taken: a user past its reserved few gets no more.
  auto greedy = HoldSubscriptions(61009, Sock(), 40);
  ASSERT_TRUE(greedy);
  EXPECT_LT(greedy->result(), kPerUser) << held_by_others;

  // A user who holds only a few is served all the same.
  auto few = HoldSubscriptions(61020, Sock(), 2);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->result(), 2);
  auto calls = CallInTurn(61020, Sock(), 50);
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->result(), 50);

  // Root: every call answered at once.
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = CallLine(Sock(), R"({"cmd":"state"})", 1s);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(r && Contains(*r, R"("phase":"idle")")) << (r ? *r : r.error().message());
  }
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[ms.size() * 99 / 100];
  std::fprintf(stderr, "root state under the flood: p50 %.2f ms, p99 %.2f ms\n", ms[ms.size() / 2],
               p99);
  // A few milliseconds on a quiet machine; the bound leaves room for a loaded one, far below
  // the seconds a worn-down socket would make root wait.
  EXPECT_LT(p99, 100.0);
  Json reply = Connect("DE", false);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump() << "\n" << d.Log();
  EXPECT_NE(FetchPage(*tb_, Client()), "");
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");

  const std::string log = d.Log();
  EXPECT_TRUE(Contains(log, "T4R-188: connection of uid 65534 refused: it holds 32, "));
  size_t refusals = 0;
  for (size_t at = 0; (at = log.find(" refused: it holds ", at)) != std::string::npos; ++at) {
    ++refusals;
  }
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 10u);
  // Far below the unit's MemoryHigh (192 MiB).
  const long peak = PeakRssKib(d.proc().pid());
  std::fprintf(stderr, "daemon peak RSS under the flood and a connect: %ld KiB\n", peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024);

  // The flood ends. A user holding all but one of its places calls again as soon as each reply
  // has arrived: the place of the call before is always free by then.
  flooder = AsUser();
  silent = AsUser();
  others.clear();
  greedy = AsUser();
  few = AsUser();
  std::this_thread::sleep_for(1s);  // the daemon sees the flood's connections close
  auto most = HoldSubscriptions(65534, Sock(), kPerUser - 1);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->result(), kPerUser - 1);
  auto again = CallInTurn(65534, Sock(), 200);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result(), 200);
  most = AsUser();
  EXPECT_EQ(d.Signal(SIGTERM), 0);
}

// The service's telemetry fails while a user floods the daemon with notes of 60 KB. The files
// stay within their bytes, and once the service is back the device's own lines go out in the
// first batch: none of them was pushed out or held back by the flood.
TEST_F(DaemonTestbed, TheDevicesOwnTelemetryIsDeliveredOnceTheServiceIsBack) {
  Daemon d = StartDaemon();
  ASSERT_EQ(::chmod(paths_.root().c_str(), 0755), 0);
  ASSERT_EQ(Connect("DE", false)["result"]["ok"], true) << d.Log();
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");
  // The service's telemetry fails: the next session's lines stay buffered.
  tb_->Api().Script(testbed::Endpoint::kTelemetry, testbed::Fault::Status(503), testbed::kAlways);
  ASSERT_EQ(Connect("NL", false)["result"]["ok"], true) << d.Log();
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"flush"})", 40s), R"({"ok":true,"result":-1})");
  const std::string state = paths_.HostPath("/var/lib/kelbo");
  const std::string own = state + "/telemetry.jsonl", theirs = state + "/telemetry-callers.jsonl";
  std::smatch m;
  const std::string before = base::ReadFile(own).value_or("");
  ASSERT_TRUE(
      std::regex_search(before, m, std::regex(R"re("kind":"attempt","line_id":"([^"]+)")re")))
      << before.substr(0, 500);
  const std::string attempt_line = m[1];

  const std::string big(60'000, 'x');
  auto attacker = AsUser::Run(
      65534,
      [&] {
        int failed = 0;
        for (int i = 0; i < 1200; ++i) {
          Json note = {{"cmd", "note"},
                       {"args", {{"name", "flood" + std::to_string(i)}, {"params", {{"p", big}}}}}};
          failed += CallLine(Sock(), note.dump()).value_or("") != R"({"ok":true})";
        }
        failed += CallLine(Sock(), R"({"cmd":"flush"})", 40s).value_or("") !=
                  R"({"ok":true,"result":-1})";
        return failed;
      },
      180s);
  ASSERT_TRUE(attacker) << attacker.error().message();
  EXPECT_EQ(attacker->result(), 0);
  EXPECT_LE(base::ReadFile(theirs).value_or("").size(), 1024u * 1024u);
  EXPECT_LE(base::ReadFile(own).value_or("").size(), 4u * 1024u * 1024u);

  const size_t delivered = tb_->Api().TelemetryBatches().size();
  tb_->Api().ClearScripts();
  auto sent = Call(Sock(), "flush", nullptr, 40s);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_GT((*sent)["result"].get<int>(), 0) << d.Log();
  const auto batches = tb_->Api().TelemetryBatches();
  ASSERT_GT(batches.size(), delivered);
  bool first = false;
  for (const auto& line : tb_->Api().TelemetryLines()) {
    if (Contains(line.json, attempt_line)) first = line.batch_id == batches[delivered].batch_id;
  }
  EXPECT_TRUE(first) << "the device's attempt line was not in the first batch";
  EXPECT_TRUE(Contains(d.Log(), "T4R-188: service starting"));
  EXPECT_EQ(d.Signal(SIGTERM), 0);
}

}  // namespace
}  // namespace kelbo::daemon_testing
