// The kill switch while the tunnel recovers: the node stops answering UDP, the watchdog finds
// the tunnel stale after minutes, tries a soft recovery and then moves the tunnel to another
// path by a hard recovery, and not one packet of anyone but the daemon leaves the
// physical link meanwhile, while an unprivileged sender fires UDP every 0.5 ms the whole time.
// Slow: it waits for the watchdog's own thresholds.
#include "tests/daemon_testbed/leak_rig.h"

namespace kelbo::daemon_testing {
namespace {

namespace nt = netns_testing;

TEST_F(DaemonTestbed, KillSwitchHoldsWhileTheTunnelRecovers) {
  Daemon d = StartDaemon();
  LeakRig rig;
  ASSERT_TRUE(rig.Start(Client(), paths_.root() + "/sender.log").has_value());
  auto sub = Conn::Open(Sock());
  ASSERT_TRUE(sub && sub->Send("{\"cmd\":\"subscribe\"}\n"));
  ASSERT_TRUE(sub->ReadLine());

  base::Json reply = Connect("DE", true);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump() << "\n" << d.Log();
  const uint64_t base = rig.Leaked();
  auto state = Call(Sock(), "state");
  ASSERT_TRUE(state);
  const std::string node = (*state)["result"]["node_id"].get<std::string>();
  const nt::Netns* node_ns = tb_->NodeNs(node);
  ASSERT_NE(node_ns, nullptr) << node;

  // The node goes deaf to UDP: WireGuard to it is lost, its TLS bridge still answers.
  auto deaf = nt::NftTable::DropUdp(*node_ns, 0);
  ASSERT_TRUE(deaf) << deaf.error().message();
  std::vector<std::string> phases;
  bool recovering = false, back = false;
  const auto until = std::chrono::steady_clock::now() + 480s;
  while (!back && std::chrono::steady_clock::now() < until) {
    if (auto n = sub->ReadLine(5s)) {
      const std::string phase = (*base::ParseJson(*n))["data"]["phase"].get<std::string>();
      phases.push_back(phase);
      if (phase == "recovering") recovering = true;
      if (recovering && phase == "connected") back = true;
      if (phase == "failed" || phase == "idle") break;
    }
    EXPECT_GE(SendLeakProbes(Client()), 2);
    ASSERT_EQ(rig.Leaked(), base) << "a packet left eth0 unmarked; phases so far: "
                                  << ::testing::PrintToString(phases) << "\n"
                                  << rig.Seen();
  }
  EXPECT_TRUE(recovering) << ::testing::PrintToString(phases) << "\n" << d.Log();
  EXPECT_TRUE(back) << ::testing::PrintToString(phases) << "\n" << d.Log();
  if (back) {
    EXPECT_NE(FetchPage(*tb_, Client()), "");
  }
  EXPECT_EQ(rig.Leaked(), base) << rig.Seen();
  const std::string log = d.Log();
  // The second soft step seldom comes: the deaf node's own keepalives still reach the client.
  EXPECT_TRUE(Contains(log, "→ soft recovery 1/2")) << log;
  EXPECT_TRUE(Contains(log, "watchdog: recovered on ")) << log;

  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");
  std::printf("sender: %s", rig.Stop().c_str());
  EXPECT_EQ(d.Signal(SIGTERM), 0);
  EXPECT_EQ(Snapshot(), before_);
}

// A newer catalog tags the node in use "leave": the session's five-minute catalog check finds
// it and the tunnel moves to the other node of the country. The sender keeps the tunnel busy
// the whole time, so the move waits for a quiet moment in vain and goes ahead after ten
// minutes; not one packet leaves the physical link unmarked meanwhile.
TEST_F(DaemonTestbed, KillSwitchHoldsWhileTheTunnelMovesOffALeavingNode) {
  Daemon d = StartDaemon();
  LeakRig rig;
  ASSERT_TRUE(rig.Start(Client(), paths_.root() + "/sender.log").has_value());
  base::Json reply = Connect("DE", true);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump() << "\n" << d.Log();
  const uint64_t base = rig.Leaked();
  auto NodeId = [&]() -> std::string {
    auto s = Call(Sock(), "state");
    return s ? (*s)["result"]["node_id"].get<std::string>() : "";
  };
  const std::string first = NodeId();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(tb_->RetireNodes({first}).has_value());

  std::string now = first;
  const auto until = std::chrono::steady_clock::now() + 1140s;
  while (now == first && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(rig.Leaked(), base) << "a packet left eth0 unmarked\n" << rig.Seen();
    if (const std::string id = NodeId(); !id.empty()) now = id;
  }
  const std::string log = d.Log();
  ASSERT_NE(now, first) << log;
  EXPECT_TRUE(Contains(log, "leave: " + first + " is tagged `leave`")) << log;
  EXPECT_TRUE(Contains(log, "leave: from=" + first + " to=" + now + " result=ok")) << log;
  auto state = Call(Sock(), "state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["result"]["phase"], "connected");
  EXPECT_EQ(KillSwitch(),
            R"({"ok":true,"result":{"blocking":true,"holding":false,"tunnel":true}})");
  EXPECT_NE(FetchPage(*tb_, Client()), "");
  EXPECT_EQ(rig.Leaked(), base) << rig.Seen();

  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");
  std::printf("sender: %s", rig.Stop().c_str());
  EXPECT_EQ(d.Signal(SIGTERM), 0);
  EXPECT_EQ(Snapshot(), before_);
}

}  // namespace
}  // namespace kelbo::daemon_testing
