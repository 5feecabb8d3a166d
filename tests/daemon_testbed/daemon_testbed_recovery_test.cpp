// The kill switch while the tunnel recovers: the node stops answering UDP, the watchdog finds
// the tunnel stale after minutes, tries its two soft recoveries and then moves the tunnel to
// another path by a hard recovery, and not one packet of anyone but the daemon leaves the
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
  EXPECT_TRUE(Contains(log, "→ soft recovery 1/2")) << log;
  EXPECT_TRUE(Contains(log, "→ soft recovery 2/2")) << log;
  EXPECT_TRUE(Contains(log, "watchdog: recovered on ")) << log;

  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");
  std::printf("sender: %s", rig.Stop().c_str());
  EXPECT_EQ(d.Signal(SIGTERM), 0);
  EXPECT_EQ(Snapshot(), before_);
}

}  // namespace
}  // namespace kelbo::daemon_testing
