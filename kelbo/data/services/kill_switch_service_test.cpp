/*
 * Drives the kill switch service with a fake daemon, a scripted list of network kinds and a mock
 * notification server on a private session bus. The fixture pushes tunnel states and network
 * changes in, then reads the outcome from the log, from the service's flags and from the Notify
 * calls that reached the mock. The grace window is crossed by advancing the fixture's clock. Tests
 * of a real drop bring the tunnel up first, because an end without an established tunnel is judged
 * a failed attempt.
 */
#include "kelbo/data/services/kill_switch_service.h"

#include <gtest/gtest.h>

#include "kelbo/core/services/testing/dbus_mock.h"
#include "kelbo/data/services/services_test_support.h"
#include "kelbo/data/vpn/vpn_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScriptedKinds;
using tunnel_client::testing::loopUntil;
using K = NetworkKind;

// The well-known bus name and object path of the desktop notification service. The mock is created
// with the name, and its recorded calls are looked up under the path.
constexpr const char* kDesktop = "org.freedesktop.Notifications";
constexpr const char* kDesktopPath = "/org/freedesktop/Notifications";

class KillSwitchTest : public testing::VpnFixture {
 protected:
  void SetUp() override {
    // Comes first, so the private bus is there before the mock and NotificationService are built.
    testing::privateSessionBus();
    VpnFixture::SetUp();
    desktop = std::make_unique<testing::DBusMock>("notification_daemon", kDesktop);
    // Both preferences start on, so a test that wants either of them off has to say so itself.
    prefs->setKillSwitchEnabled(true).ignore();
    prefs->setKillSwitchPushEnabled(true).ignore();
    connectivity = std::make_shared<ConnectivityService>(
        kinds, [this] { return repo->lastState(); }, nullptr,
        ProbeTargets{"127.0.0.1", "127.0.0.1", 9});
    notifications = std::make_shared<NotificationService>();
    // The lambda reads the armed member at each call, so a test can change it after the service is
    // built.
    service = std::make_shared<KillSwitchService>(prefs, repo, notifications,
                                                  std::make_shared<KillSwitchPlatform>(),
                                                  connectivity, [this] { return armed; });
    // Waits until the fake daemon counts its subscriber, so that the states a test pushes have a
    // listener.
    ASSERT_TRUE(loopUntil([&] { return daemon.subscriberCount() == 1; }));
  }
  void TearDown() override {
    // The daemon's going away at the fixture's end is no drop of ours to report.
    service.reset();
    // Lets work posted before the reset run out while the fixture's other objects still exist.
    toolkit::drainLoop();
    VpnFixture::TearDown();
  }

  // Pushes one daemon phase. As the expected log lines show, "failed" arrives as error, "idle" as
  // disconnected and "knocking" as connecting.
  void state(const char* phase) {
    json s{{"phase", phase}, {"updated_at", now()}};
    if (std::string(phase) == "failed") {
      s["failure"] = {{"outcome", "S_DIED_WITHIN_60S"}, {"stage", "handshake"}, {"text", "gone"}};
    }
    push(s);
  }
  void network(std::vector<K> kinds_) {
    kinds->report(std::move(kinds_));
    // The predicate never holds, so the loop just runs for 20 ms, giving the report time to travel
    // through ConnectivityService to onNetwork().
    toolkit::runLoopUntil([] { return false; }, 20ms);
  }
  // What the notification server was asked to show, once the loop has carried every post.
  std::vector<std::string> shown() {
    toolkit::runLoopUntil([] { return false; }, 100ms);
    std::vector<std::string> out;
    for (const auto& call : desktop->methodCalls(kDesktopPath, "Notify")) {
      // The summary is the fourth argument of Notify, hence child 3. "&s" only lends the string,
      // so it is copied into the result while the call is still held.
      const char* summary = nullptr;
      g_variant_get_child(call.get(), 3, "&s", &summary);
      out.emplace_back(summary);
    }
    return out;
  }
  void upAndStarted() {
    // Starting before the push makes connected arrive as an event through onState() and not as the
    // seed.
    service->start();
    state("connected");
    ASSERT_TRUE(service->established());
  }

  std::unique_ptr<testing::DBusMock> desktop;
  std::shared_ptr<ScriptedKinds> kinds = std::make_shared<ScriptedKinds>();
  std::shared_ptr<ConnectivityService> connectivity;
  std::shared_ptr<NotificationService> notifications;
  std::shared_ptr<KillSwitchService> service;
  // The answer given to the service's autoConnectArmed callback.
  bool armed = true;
};

TEST_F(KillSwitchTest, UnexpectedDropShowsOneNotification) {
  upAndStarted();
  state("failed");
  EXPECT_TRUE(logHas(
      "Kill switch: unexpected VPN drop — tunnel reported error (terminal=true firstReport=true "
      "push=true)"));
  EXPECT_EQ(shown(), std::vector<std::string>{"Kill Switch activated"});
  EXPECT_TRUE(
      logHas("KillSwitch observe: VpnConnectionState.connected → error (enabled=true "
             "established=true userInitiated=false)"));
}

// The same drop under three settings that must keep it silent. With notices off it is still
// recorded as a first report; the other two cases stop before that point.
TEST_F(KillSwitchTest, DropsThatAreNotReported) {
  struct Case {
    const char* name;
    bool enabled;
    bool push;
    bool armed;
    const char* line;
  };
  for (const Case& c :
       {Case{"kill switch off", false, true, true,
             "T4R-105: drop (tunnel reported error) but the kill switch is off → nothing to do"},
        Case{"drop notices off", true, false, true,
             "Kill switch: unexpected VPN drop — tunnel reported error (terminal=true "
             "firstReport=true push=false)"},
        Case{"auto-connect disarmed", true, true, false,
             "T4R-187: drop (tunnel reported error) of a tunnel after a deliberate disconnect "
             "(started by the system, not the person) → no reconnect, no push"}}) {
    SCOPED_TRACE(c.name);
    prefs->setKillSwitchEnabled(c.enabled).ignore();
    prefs->setKillSwitchPushEnabled(c.push).ignore();
    armed = c.armed;
    // Later passes call start() again, which only re-seeds, and the connected state clears what
    // the previous case left in the flags.
    upAndStarted();
    state("failed");
    // The three expected lines differ, so a line logged by an earlier case cannot satisfy a later
    // one.
    EXPECT_TRUE(logHas(c.line));
    EXPECT_TRUE(shown().empty());
  }
}

TEST_F(KillSwitchTest, FailedAttemptsAndUserDisconnectsAreNoDrops) {
  service->start();
  EXPECT_TRUE(logHas("T4R-102: KillSwitch seeding tunnel state=disconnected (established=false)"));
  // A dial that fails and is then given up.
  auto dial = startDial(VpnServer::fromIso("DE"));
  state("knocking");
  state("failed");
  ASSERT_TRUE(loopUntil([&] { return dial.isDone(); }));
  dial.ignore();
  toolkit::testing::await(repo->disconnect("user"));
  ASSERT_TRUE(loopUntil([&] {
    return logHas(
        "T4R-105: disconnected without an established tunnel → a failed attempt, not a drop");
  }));

  // This time the tunnel was up, so only the mark from beforeUserDisconnect() keeps the idle phase
  // from counting as a drop.
  state("connected");
  toolkit::testing::await(service->beforeUserDisconnect());
  state("idle");
  EXPECT_TRUE(logHas("T4R-105: disconnected after a disconnect we asked for → not a drop"));
  // The final state has consumed the mark.
  EXPECT_FALSE(service->userInitiated());

  // A switch of server: the disconnect we asked for, then a new tunnel.
  state("connected");
  toolkit::testing::await(service->beforeUserDisconnect());
  state("idle");
  state("knocking");
  state("connected");
  EXPECT_FALSE(service->userInitiated());
  // And the next drop is a drop again.
  state("idle");
  EXPECT_TRUE(logHas("Kill switch: unexpected VPN drop — tunnel reported disconnected"));
  // One notification for the whole sequence: the failed dial and the two requested disconnects
  // added none.
  EXPECT_EQ(shown().size(), 1u);
}

// The loss comes at 0 s and the return at 3 s, inside the 6 s window, so the timer is cancelled.
// Advancing to 13 s shows that no re-check was left pending.
TEST_F(KillSwitchTest, ShortNetworkLossIsAHandover) {
  upAndStarted();
  network({K::none});
  EXPECT_TRUE(logHas(
      "T4R-105: underlying network gone while the tunnel reads connected — re-checking in 6000ms "
      "before calling it a drop"));
  clock.advance(3s);
  network({K::wifi});
  EXPECT_TRUE(logHas("T4R-105: network back within the grace window → not a drop"));
  clock.advance(10s);
  toolkit::drainLoop();
  EXPECT_FALSE(logHas("unexpected VPN drop"));
  EXPECT_TRUE(shown().empty());
}

TEST_F(KillSwitchTest, NetworkBackAtTheRecheckIsAHandover) {
  upAndStarted();
  network({K::none});
  // Back, but the change was never reported: the re-check finds it.
  kinds->kinds = {K::ethernet};
  // The full length of the window lets the timer fire, and graceExpired() then asks for the
  // network again. That is a coroutine, so the test has to run the loop until its answer is
  // logged.
  clock.advance(6s);
  ASSERT_TRUE(
      loopUntil([&] { return logHas("T4R-105: a network is back → the outage was a handover"); }));
  EXPECT_TRUE(shown().empty());
}

// A loss that lasts is reported by the re-check with terminal=false. The error that follows
// belongs to the same drop, so it is logged with firstReport=false and not notified again.
TEST_F(KillSwitchTest, LongNetworkLossThenErrorIsOneNotification) {
  upAndStarted();
  network({K::none});
  clock.advance(6s);
  ASSERT_TRUE(loopUntil([&] {
    return logHas(
        "Kill switch: unexpected VPN drop — underlying network gone (airplane mode / no carrier) "
        "(terminal=false firstReport=true push=true)");
  }));
  EXPECT_TRUE(service->dropReported());
  // A second loss while the drop stands starts no new re-check.
  network({K::none});
  // The first loss accounts for the one line; another re-check would make it two.
  EXPECT_EQ(logCount("re-checking in 6000ms"), 1);
  state("failed");
  EXPECT_TRUE(logHas(
      "Kill switch: unexpected VPN drop — tunnel reported error (terminal=true firstReport=false "
      "push=true)"));
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(KillSwitchTest, NetworkBackWithTheTunnelUpRearms) {
  upAndStarted();
  network({K::none});
  clock.advance(6s);
  ASSERT_TRUE(loopUntil([&] { return service->dropReported(); }));
  network({K::wifi});
  EXPECT_TRUE(logHas("T4R-105: network back with the tunnel still up → re-armed"));
  EXPECT_FALSE(service->dropReported());
  state("failed");
  // One notification for the outage and one for the failure, because the network's return cleared
  // dropReported_ in between.
  EXPECT_EQ(shown().size(), 2u);
}

// onNetwork() returns before it starts the timer. The missing "drop (" text shows that
// handleDrop() was not reached either, as it would log that even with the kill switch off.
TEST_F(KillSwitchTest, NetworkLossWithTheKillSwitchOffIsNotWatched) {
  prefs->setKillSwitchEnabled(false).ignore();
  upAndStarted();
  network({K::none});
  clock.advance(10s);
  toolkit::drainLoop();
  EXPECT_FALSE(logHas("re-checking"));
  EXPECT_FALSE(logHas("drop ("));
}

TEST_F(KillSwitchTest, SecondStartReseedsWithoutASecondSubscription) {
  state("connected");
  service->start();
  // The connected state came before start(), so established is true from the seed and not from an
  // event.
  EXPECT_TRUE(logHas("T4R-102: KillSwitch seeding tunnel state=connected (established=true)"));
  service->start();
  state("knocking");
  EXPECT_EQ(logCount("KillSwitch observe: VpnConnectionState.connected → connecting"), 1);
}

TEST_F(KillSwitchTest, DaemonAnswersAboutItsBlock) {
  daemon.on("killSwitchStatus",
            FakeDaemon::Action::ok(json{{"blocking", true}, {"holding", false}, {"tunnel", true}}));
  EXPECT_TRUE(toolkit::testing::await(service->systemBlockAvailable()));
  EXPECT_TRUE(toolkit::testing::await(service->systemBlockArmed()));
  EXPECT_TRUE(logHas("T4R-100 killswitch systemBlockAvailable → true"));
  EXPECT_TRUE(logHas("T4R-114 killswitch systemBlockArmed → true"));
  // With the daemon gone, the lines expected below are "→ false" and not "failed": the tunnel
  // client answers false here instead of throwing.
  daemon.stop();
  EXPECT_FALSE(toolkit::testing::await(service->systemBlockAvailable()));
  EXPECT_FALSE(toolkit::testing::await(service->systemBlockArmed()));
  EXPECT_TRUE(logHas("T4R-100 killswitch systemBlockAvailable → false"));
  EXPECT_TRUE(logHas("T4R-114 killswitch systemBlockArmed → false"));

  EXPECT_EQ(toolkit::testing::await(service->syncOsState(true)), std::nullopt);
  EXPECT_TRUE(logHas(
      "KillSwitch syncOsState(true): no-op on Linux — the nftables block is installed by the "
      "tunnel service at Connect and this flag rides along on the next dial"));
  toolkit::testing::await(service->logDropPushLaunch());
  // Neither syncOsState() nor logDropPushLaunch() has sent the daemon a kill switch command.
  EXPECT_EQ(daemon.callCount("killSwitch"), 0);
}

}  // namespace
}  // namespace kelbo::app
