/*
 * Runs the auto-connect service against a scripted interface list and a fake daemon, and judges it
 * by the connect calls the daemon receives and by the log. Tests feed lists through
 * kinds->report() and move the tunnel with pushed phases. A dial stays open until bringUp()
 * reports the tunnel connected, which lets a test look at the service while it is busy.
 */
#include "kelbo/data/services/auto_connect_service.h"

#include <gtest/gtest.h>

#include "kelbo/data/services/services_test_support.h"
#include "kelbo/data/vpn/vpn_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScriptedKinds;
using tunnel_client::testing::loopUntil;
using K = NetworkKind;

class AutoConnectTest : public testing::VpnFixture {
 protected:
  void SetUp() override {
    VpnFixture::SetUp();
    // The daemon leaves connect unanswered, so the dial lasts until a test pushes the connected
    // phase.
    daemon.on("connect", FakeDaemon::Action::silent());
    daemon.on("catalog", FakeDaemon::Action::ok(json{
                             {"version", 3},
                             {"countries", {{{"iso", "DE"}}, {{"iso", "US"}}}},
                             {"chains", json::array()}}));
    // The list already holds Wi-Fi, so start() counts as a join unless a test changes it first.
    kinds->kinds = {K::wifi};
    prefs->setAutoConnectWifi(true).ignore();
    // The service under test uses only isOnWifi() and onWifiChanged(), which read the interface
    // list, so these probe targets are not dialled on its behalf.
    connectivity = std::make_shared<ConnectivityService>(
        kinds, [this] { return repo->lastState(); }, nullptr,
        ProbeTargets{"127.0.0.1", "127.0.0.1", 9});
    service = std::make_shared<AutoConnectService>(prefs, repo, connectivity);
  }

  // Lets the loop carry events, then answers how many connects the daemon has seen.
  int connects() {
    // The condition is never true, so the loop runs for the full 60 ms. That gives an unwanted
    // dial time to reach the daemon before a test claims there was none.
    toolkit::runLoopUntil([] { return false; }, 60ms);
    return daemon.callCount("connect");
  }
  std::string lastCountry() { return daemon.calls("connect").back().value("country", ""); }
  void bringUp() { push({{"phase", "connected"}, {"updated_at", now()}}); }

  std::shared_ptr<ScriptedKinds> kinds = std::make_shared<ScriptedKinds>();
  std::shared_ptr<ConnectivityService> connectivity;
  std::shared_ptr<AutoConnectService> service;
};

TEST_F(AutoConnectTest, OnWifiAtStartConnectsTheLastServer) {
  // US is second in the catalog, so dialling it shows that the stored id was used and not the
  // fallback to the first entry.
  prefs->setLastServerId(VpnServer::fromIso("US").id()).ignore();
  prefs->setLastServerHost().ignore();
  toolkit::testing::await(service->start());
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  EXPECT_EQ(lastCountry(), "US");
  EXPECT_TRUE(logHas("T4R-19: Auto-connect on Wi-Fi → United States (armed=true state=disconnected)"));
  // A second join while the dial runs starts nothing.
  EXPECT_TRUE(service->busy());
  // Leaving Wi-Fi first makes the next report a real join, so it is busy_ that stops the dial and
  // not the join test.
  kinds->report({K::ethernet});
  kinds->report({K::wifi});
  EXPECT_EQ(connects(), 1);
  bringUp();
  ASSERT_TRUE(loopUntil([&] { return !service->busy(); }));
  // Up already: a new join is logged and ignored.
  kinds->report({K::none});
  // This join passes the join test and finds busy_ clear; the connected state is what ends it,
  // hence the log line.
  kinds->report({K::wifi});
  EXPECT_EQ(connects(), 1);
  EXPECT_TRUE(logHas(
      "T4R-102: Wi-Fi join ignored — the tunnel is already connected, nothing to auto-connect"));
}

TEST_F(AutoConnectTest, OnlyAJoinCounts) {
  kinds->kinds = {K::ethernet};
  toolkit::testing::await(service->start());
  EXPECT_EQ(connects(), 0);
  // A change between two lists that both hold Wi-Fi is no join.
  kinds->report({K::wifi});
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  bringUp();
  ASSERT_TRUE(loopUntil([&] { return !service->busy(); }));
  push({{"phase", "idle"}, {"updated_at", now()}});
  // Wi-Fi was on the previous list too, so joinTest() sees true after true and returns before it
  // looks at anything else.
  kinds->report({K::wifi, K::vpn});
  EXPECT_EQ(connects(), 1);
}

TEST_F(AutoConnectTest, SettingOffStaysSilent) {
  prefs->setAutoConnectWifi(false).ignore();
  toolkit::testing::await(service->start());
  EXPECT_EQ(connects(), 0);
  // The setting is tested before armed_, so with it off not even the line about staying off is
  // written.
  EXPECT_FALSE(logHas("T4R-19"));
}

TEST_F(AutoConnectTest, UserDisconnectDisarmsUntilTheNextUserConnect) {
  kinds->kinds = {K::none};
  toolkit::testing::await(service->start());
  service->disarm();
  // The second call finds the flag already down and logs nothing, so the count stays at 1; arm()
  // below behaves the same way.
  service->disarm();
  EXPECT_EQ(logCount("T4R-19: auto-connect disarmed (deliberate disconnect)"), 1);
  kinds->report({K::wifi});
  EXPECT_EQ(connects(), 0);
  EXPECT_TRUE(logHas("T4R-19: Wi-Fi joined but auto-connect disarmed → staying off"));
  service->arm();
  service->arm();
  EXPECT_EQ(logCount("T4R-19: auto-connect re-armed (user connect)"), 1);
  // Arming alone does not dial: the join made while disarmed was used up, so Wi-Fi has to go and
  // come back.
  kinds->report({K::none});
  kinds->report({K::wifi});
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  // A later start-up run arms again as well.
  service->disarm();
  toolkit::testing::await(service->start());
  // Only the flag is checked here. Wi-Fi was on before this start(), so it brings no new join.
  EXPECT_TRUE(service->armed());
}

TEST_F(AutoConnectTest, ServerChoice) {
  struct Case {
    const char* name;
    std::optional<int64_t> lastId;
    const char* expected;
  };
  for (const Case& c :
       {Case{"a country the catalog no longer lists", VpnServer::fromIso("FR").id(), "DE"},
        Case{"none recorded", std::nullopt, "DE"},
        Case{"a listed one", VpnServer::fromIso("US").id(), "US"}}) {
    SCOPED_TRACE(c.name);
    if (c.lastId) prefs->setLastServerId(*c.lastId).ignore();
    // A new service starts with wasOnWifi_ false, so each case gets its own join from start().
    auto fresh = std::make_shared<AutoConnectService>(prefs, repo, connectivity);
    // The daemon's count runs on from case to case, so each one expects one call more than it
    // found.
    const int before = daemon.callCount("connect");
    toolkit::testing::await(fresh->start());
    ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == before + 1; }));
    EXPECT_EQ(lastCountry(), c.expected);
    // End the dial so that the next case starts from a tunnel that is down.
    bringUp();
    ASSERT_TRUE(loopUntil([&] { return !fresh->busy(); }));
    push({{"phase", "idle"}, {"updated_at", now()}});
    // Without this wait the next case could still see the tunnel as connected and ignore its join.
    ASSERT_TRUE(loopUntil([&] { return repo->lastState() == VpnConnectionState::disconnected; }));
  }
}

TEST_F(AutoConnectTest, NoServerListDialsNothing) {
  // The repository refuses an empty catalog as it refuses a failed one.
  daemon.on("catalog", FakeDaemon::Action::ok(json{{"version", 3},
                                                   {"countries", json::array()},
                                                   {"chains", json::array()}}));
  toolkit::testing::await(service->start());
  ASSERT_TRUE(loopUntil([&] { return logHas("auto-connect failed: no VPN2 catalog: empty"); }));
  EXPECT_FALSE(service->busy());

  daemon.on("catalog", FakeDaemon::Action::error("catalog store is empty"));
  // Dropping to no interface and back makes a second join. Its own failure line, the second in the
  // log, shows that the first failure had cleared busy_.
  kinds->report({K::none});
  kinds->report({K::wifi});
  ASSERT_TRUE(loopUntil([&] { return logCount("auto-connect failed: ") == 2; }));
  EXPECT_FALSE(service->busy());
  EXPECT_EQ(connects(), 0);
}

}  // namespace
}  // namespace kelbo::app
