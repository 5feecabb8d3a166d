/*
 * Checks the connectivity service with a scripted interface list, real loopback sockets and a fake
 * clock. The listener's connection count shows whether a probe was made, and the log shows which
 * branch gave the answer. Time-outs and waits move only when a test advances the clock, while the
 * sockets still need real loop time, so the helpers alternate between the two.
 */
#include "kelbo/data/services/connectivity_service.h"

#include <gtest/gtest.h>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/data/services/services_test_support.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::ScriptedKinds;
using toolkit::testing::await;
using K = NetworkKind;
using VS = VpnConnectionState;

class ConnectivityTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    await(core::CrashLog::init());
  }
  void TearDown() override {
    // The service goes first, which ends its subscription, and the loop is then drained of what is
    // still queued before the log directory is torn down.
    service.reset();
    toolkit::drainLoop();
    LogDirFixture::TearDown();
  }

  // The web host and the resolver both at `webHost`/`resolver` on the listener's port.
  void build(std::string webHost = "127.0.0.1", std::string resolver = "127.0.0.1") {
    // Held by a unique_ptr, so weak_from_this() finds no owner and the service cannot keep itself
    // alive: a test must let its futures finish before it replaces the service. The state is read
    // through the callback, so assigning the member is enough to change it.
    service = std::make_unique<ConnectivityService>(
        kinds, [this] { return state; }, nullptr,
        ProbeTargets{std::move(webHost), std::move(resolver), listener.port()});
  }

  // Runs the loop and the fake clock (2 s at a time) until `f` completes.
  template <class T>
  T drive(const toolkit::Future<T>& f) {
    // At most 100 rounds, or 200 s of fake time, so a future that never completes does not keep
    // this loop running for ever.
    for (int i = 0; i < 100 && !f.isDone(); ++i) {
      // Real time for the sockets to make progress. The clock moves only if that was not enough,
      // so a probe that can finish quickly does not run into its time-out.
      toolkit::runLoopUntil([&] { return f.isDone(); }, 50ms);
      if (!f.isDone()) clock.advance(2s);
    }
    return await(f);
  }

  std::string log() const { return read(logPath()); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

  toolkit::ScopedFakeClock clock;
  std::shared_ptr<ScriptedKinds> kinds = std::make_shared<ScriptedKinds>();
  LoopbackListener listener;
  VS state = VS::disconnected;
  std::unique_ptr<ConnectivityService> service;
};

TEST_F(ConnectivityTest, NoInterfaceIsOfflineWithoutAProbe) {
  build();
  for (const auto& list : {std::vector<K>{}, std::vector<K>{K::none}}) {
    kinds->kinds = list;
    EXPECT_FALSE(await(service->hasConnection()));
  }
  // Still zero after both lists: the answer came from the list alone.
  EXPECT_EQ(listener.takeConnections(), 0);
  EXPECT_TRUE(logHas("connectivity: [] → offline (no interface)"));
  EXPECT_TRUE(logHas("connectivity: [none] → offline (no interface)"));
}

TEST_F(ConnectivityTest, OnlyVpnHasNoNetworkUnderneathButStillProbes) {
  build();
  kinds->kinds = {K::vpn};
  EXPECT_FALSE(await(service->hasUnderlyingNetwork()));
  EXPECT_TRUE(await(service->hasConnection()));
  // hasUnderlyingNetwork() only reads the list, so the single connection belongs to
  // hasConnection().
  EXPECT_EQ(listener.takeConnections(), 1);
  EXPECT_TRUE(logHas(
      "connectivity: [vpn] → online=true (probed; the interface list alone cannot tell a "
      "working network from a blocked one)"));
  EXPECT_FALSE(await(service->hasNetworkUnderTunnel()));
  EXPECT_TRUE(logHas("T4R-180: interfaces [vpn] → network under the tunnel=false (apple=false)"));
  kinds->kinds = {K::wifi, K::vpn};
  EXPECT_TRUE(await(service->hasUnderlyingNetwork()));
  EXPECT_TRUE(await(service->isOnWifi()));
}

TEST_F(ConnectivityTest, FailedProbeCountsOnlyWithoutOurTunnel) {
  // With nobody listening the connect is refused, so the probe fails quickly without using up its
  // time-out.
  listener.close();
  build();
  kinds->kinds = {K::wifi};
  struct Case {
    VS state;
    bool answer;
  };
  // The error state is treated like connected: only disconnected lets a failed probe mean offline.
  for (const Case& c : {Case{VS::connected, true}, Case{VS::error, true},
                        Case{VS::disconnected, false}}) {
    state = c.state;
    EXPECT_EQ(await(service->hasConnection()), c.answer) << name(c.state);
  }
  EXPECT_TRUE(logHas(
      "connectivity: [wifi] → probe failed but our tunnel is connected — inconclusive, treating "
      "as online"));
  EXPECT_TRUE(logHas("connectivity: [wifi] → probe failed but our tunnel is error"));
  EXPECT_TRUE(logHas("connectivity: [wifi] → online=false (probed;"));
  // The stopwatch follows the fake clock, which this test does not advance, hence exactly 0 ms.
  EXPECT_TRUE(logHas("connectivity: probe to 127.0.0.1 failed after 0ms: "));
}

TEST_F(ConnectivityTest, ProbeGivesUpAfterFourSeconds) {
  LoopbackListener full(0);
  full.park();
  service = std::make_unique<ConnectivityService>(
      kinds, [this] { return state; }, nullptr, ProbeTargets{"127.0.0.1", "127.0.0.1", full.port()});
  auto f = service->hasConnection();
  // Real time passes but the fake clock stands still, so a connect that is neither accepted nor
  // refused has to be still pending here.
  toolkit::runLoopUntil([] { return false; }, 200ms);
  ASSERT_FALSE(f.isDone());
  // Exactly kProbeTimeout, which fires the probe's timer; the log line then names the time-out and
  // not the cancelled connect.
  clock.advance(4s);
  EXPECT_FALSE(await(f));
  EXPECT_TRUE(logHas("connectivity: probe to 127.0.0.1 failed after 4000ms: connect timed out"));
}

TEST_F(ConnectivityTest, ThroughTheTunnelEitherProbeWillDo) {
  // Nothing listens on 127.0.0.2: the web host refuses, the resolver address answers.
  build("127.0.0.2", "127.0.0.1");
  EXPECT_TRUE(await(service->reachableThroughTunnel()));
  // The web host's probe went to an address without a listener, so this one connection is the
  // resolver's.
  EXPECT_EQ(listener.takeConnections(), 1);
  // A second build() replaces the service, now with both targets out of the listener's reach.
  build("127.0.0.2", "127.0.0.3");
  EXPECT_FALSE(await(service->reachableThroughTunnel()));
  EXPECT_TRUE(logHas("T4R-180: neither 127.0.0.2 nor 127.0.0.3 answered through the tunnel"));
}

TEST_F(ConnectivityTest, WaitForConnection) {
  build();
  // At once: nothing of its own is logged.
  EXPECT_TRUE(drive(service->waitForConnection()));
  EXPECT_FALSE(logHas("T4R-112"));

  // On the third probe.
  kinds->kinds = {K::none};
  // The first probe runs at 0 s and the second at 2 s, both with no interface. The list changes
  // after that, so the third probe, once drive() has moved the clock on, is the first to see
  // ethernet.
  auto f = service->waitForConnection();
  toolkit::runLoopUntil([] { return false; }, 50ms);
  clock.advance(2s);
  EXPECT_FALSE(f.isDone());
  kinds->kinds = {K::ethernet};
  EXPECT_TRUE(drive(f));
  EXPECT_TRUE(logHas("T4R-112: network arrived on probe 3"));

  // Never: one probe at 0 s and every 2 s up to 20 s.
  kinds->kinds = {K::none};
  // No interface means each check fails without a socket and takes no fake time, so the count is
  // exact: 20 / 2 + 1 = 11.
  EXPECT_FALSE(drive(service->waitForConnection()));
  EXPECT_TRUE(logHas(
      "T4R-112: still no network after 11 probes over 20s — this one is real, telling the user"));
}

TEST_F(ConnectivityTest, UnreadableInterfaceListAssumesANetworkButNoWifi) {
  build();
  kinds->failure = "NetworkManager is not running";
  EXPECT_TRUE(await(service->hasConnection()));
  EXPECT_FALSE(await(service->isOnWifi()));
  EXPECT_TRUE(await(service->hasUnderlyingNetwork()));
  EXPECT_TRUE(await(service->hasNetworkUnderTunnel()));
  // The failed reading ends hasConnection() before its probe, so its true is an assumption and not
  // a measurement.
  EXPECT_EQ(listener.takeConnections(), 0);
  for (const char* line : {"connectivity check failed: NetworkManager is not running",
                           "wifi check failed: NetworkManager is not running",
                           "T4R-105: underlying network check failed: NetworkManager is not running",
                           "T4R-180: network-under-tunnel check failed: NetworkManager is not running"}) {
    EXPECT_TRUE(logHas(line)) << line;
  }
}

TEST_F(ConnectivityTest, EveryReportedListReachesTheStreams) {
  build();
  std::vector<bool> wifi;
  std::vector<bool> underlying;
  // The subscriptions are kept in variables so that they last for the whole test.
  auto a = service->onWifiChanged().listen([&](bool v) { wifi.push_back(v); });
  auto b = service->onUnderlyingNetworkChanged().listen([&](bool v) { underlying.push_back(v); });
  kinds->report({K::wifi});
  kinds->report({K::vpn});
  kinds->report({K::ethernet, K::vpn});
  toolkit::drainLoop();
  // Two lists in a row without Wi-Fi give two false values: the streams do not drop repeats.
  EXPECT_EQ(wifi, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(underlying, (std::vector<bool>{true, false, true}));
  // The logged test runs only for a listener.
  EXPECT_FALSE(logHas("T4R-180: interfaces"));
  std::vector<bool> under;
  // Listeners on the other two streams did not set off the logged test; it starts with this one,
  // and only for lists reported from now on.
  auto c = service->onNetworkUnderTunnelChanged().listen([&](bool v) { under.push_back(v); });
  kinds->report({K::none});
  toolkit::drainLoop();
  EXPECT_EQ(under, (std::vector<bool>{false}));
  EXPECT_TRUE(logHas("T4R-180: interfaces [none] → network under the tunnel=false (apple=false)"));
}

}  // namespace
}  // namespace kelbo::app
