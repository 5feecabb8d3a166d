// The kill switch as an auditor tries it: a sender fires UDP at an outside address every
// 0.5 ms as an unprivileged user for the whole run, and a counter on the client's physical
// link counts every packet that leaves it without the daemon's mark. Not one may leave at any
// transition while the block is in force: connected, the interface deleted under the tunnel
// (the block holds), a new session opened from the holding block, the switch turned on over a
// live tunnel, and the daemon killed and started again. The two quick transitions run 20 times
// each, so that a window of a few milliseconds cannot hide; the table is replaced over the
// live tunnel 200 times while a second sender fires at the client's own subnet every 50 us.
#include "tests/daemon_testbed/leak_rig.h"

namespace kelbo::daemon_testing {
namespace {

namespace nt = netns_testing;

constexpr int kQuickRuns = 20;
// Replacing the table takes one nft batch; a gap in it lasts microseconds.
constexpr int kReplaceRuns = 200;
constexpr const char* kConnectedBlocking =
    R"({"ok":true,"result":{"blocking":true,"holding":false,"tunnel":true}})";
constexpr const char* kHolding =
    R"({"ok":true,"result":{"blocking":true,"holding":true,"tunnel":false}})";
constexpr const char* kOpen =
    R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})";

class KillSwitchTransitions : public DaemonTestbed {
 protected:
  bool WaitKillSwitch(const std::string& want, std::chrono::milliseconds timeout = 20s) {
    return nt::WaitFor([&] { return KillSwitch() == want; }, timeout);
  }
  // A connect with the kill switch on that ends connected with the block in force.
  void ConnectBlocking(Daemon& d) {
    base::Json reply = Connect("DE", true);
    ASSERT_EQ(reply["result"]["ok"], true) << reply.dump() << "\n" << d.Log();
    ASSERT_EQ(KillSwitch(), kConnectedBlocking);
  }
  void Restart(Daemon& d, int sig) {
    if (sig == SIGKILL) {
      ASSERT_EQ(d.Signal(SIGKILL), SIGKILL);
    } else {
      ASSERT_EQ(d.Signal(sig), 0);
    }
    d = StartDaemon();
    ASSERT_TRUE(d.proc().Running()) << d.Output();
  }
};

TEST_F(KillSwitchTransitions, NoUnmarkedPacketLeavesAtAnyTransition) {
  Daemon d = StartDaemon();
  LeakRig rig;
  ASSERT_TRUE(rig.Start(Client(), paths_.root() + "/sender.log").has_value());

  // Before the first tunnel there is no block, so the sender's datagrams leave until the
  // connect arms the kill switch; none may leave once it has refused one of them.
  ASSERT_TRUE(rig.ResetArming());
  const uint64_t after_arming = rig.LeakedAfterArming();
  ASSERT_NO_FATAL_FAILURE(ConnectBlocking(d));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(rig.Armed()) << "the connect never refused a datagram: the check saw nothing";
  EXPECT_EQ(rig.LeakedAfterArming(), after_arming) << rig.Seen();
  rig.During("connected with the kill switch on", [] { std::this_thread::sleep_for(1s); });

  for (int run = 0; run < kQuickRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    rig.During("ip link del kelbo0 (the block holds)", [&] {
      ASSERT_TRUE(Client().Ip({"link", "del", "kelbo0"}));
      ASSERT_TRUE(WaitKillSwitch(kHolding)) << KillSwitch() << "\n" << d.Log();
    });
    rig.During("a new session from the holding block", [&] { ConnectBlocking(d); });
    if (HasFatalFailure()) break;
  }
  EXPECT_TRUE(Contains(d.Log(), "the block HOLDS without a tunnel"));

  // The switch turned on over a live tunnel that runs without it, then again and again over
  // its own table. The outside sender's datagrams go into the tunnel here, so the local one,
  // aimed at the gateway on the client's own subnet, is what shows a moment without the table:
  // its datagrams leave eth0 unmarked while the tunnel runs without the switch.
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");
  ASSERT_EQ(Connect("NL", false)["result"]["ok"], true) << d.Log();
  ASSERT_TRUE(rig.StartLocal(testbed::kClientGateway, paths_.root() + "/local.log").has_value());
  ASSERT_TRUE(rig.ResetArming(true));
  const uint64_t local_after_arming = rig.LeakedAfterArming();
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"killSwitch","args":{"on":true}})", 10s),
            kConnectedBlocking);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rig.Armed(true))
      << "the switch never refused a local datagram: the check saw nothing";
  EXPECT_EQ(rig.LeakedAfterArming(), local_after_arming) << rig.Seen();
  for (int i = 0; i < kReplaceRuns; ++i) {
    rig.During(
        "the kill switch turned on over its own table on the live tunnel",
        [&] {
          EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"killSwitch","args":{"on":true}})", 10s),
                    kConnectedBlocking);
        },
        0ms);
  }

  // Killed while connected: the block outlives the daemon and the next start keeps it.
  rig.During(
      "SIGKILL while connected and a restart",
      [&] {
        Restart(d, SIGKILL);
        EXPECT_EQ(KillSwitch(), kHolding) << d.Log();
      },
      1s);
  rig.During("a new session from a kept block", [&] { ConnectBlocking(d); });
  // Killed while holding: still held after the restart.
  rig.During(
      "SIGKILL while holding and a restart",
      [&] {
        ASSERT_TRUE(Client().Ip({"link", "del", "kelbo0"}));
        ASSERT_TRUE(WaitKillSwitch(kHolding)) << KillSwitch();
        Restart(d, SIGKILL);
        EXPECT_EQ(KillSwitch(), kHolding) << d.Log();
      },
      1s);
  EXPECT_TRUE(Contains(d.Log(), "a kill-switch table from a previous run is still installed"));

  EXPECT_EQ(rig.TotalLeaked(), 0u) << rig.Summary() << rig.Seen();
  ::testing::Test::RecordProperty("transitions", rig.Summary());
  std::printf("%s", rig.Summary().c_str());

  // The user's disconnect gives the network back: the sender is seen on eth0 again.
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})", 30s), R"({"ok":true})");
  EXPECT_EQ(KillSwitch(), kOpen);
  const uint64_t open_at = rig.Leaked();
  EXPECT_TRUE(nt::WaitFor([&] { return rig.Leaked() >= open_at + 100; }, 3s));
  EXPECT_EQ(FetchPage(*tb_, Client()), testbed::kClientAddress);
  const std::string sender = rig.Stop();
  EXPECT_TRUE(Contains(sender, "refused=")) << sender;
  std::printf("sender: %s", sender.c_str());
  EXPECT_EQ(d.Signal(SIGTERM), 0);
  EXPECT_EQ(Snapshot(), before_);
}

}  // namespace
}  // namespace kelbo::daemon_testing
