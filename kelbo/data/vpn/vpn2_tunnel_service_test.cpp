/*
 * Drives Vpn2TunnelService against the fixture's fake daemon and fake clock, checking what the
 * calls return and the diagnostic lines they leave in the log. A test scripts a reply with
 * daemon.on before it makes the call; where a time-out is wanted, it waits for the request to
 * arrive before it moves the clock. Stopping the daemon shows how calls behave when nothing
 * answers.
 */
#include "kelbo/data/vpn/vpn2_tunnel_service.h"

#include <gtest/gtest.h>

#include "kelbo/data/vpn/vpn_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using toolkit::testing::await;
using tunnel_client::testing::errorOf;
using tunnel_client::testing::loopUntil;

// Inside kelbo::app, testing means kelbo::app::testing, so the base is the project's fixture and
// not a gtest class.
class TunnelServiceTest : public testing::VpnFixture {};

TEST_F(TunnelServiceTest, StateIsCappedAtThreeSeconds) {
  daemon.on("state", FakeDaemon::Action::silent());
  auto f = service->state();
  // Waits for the request to reach the daemon, so that a silent daemon, and not an unsent request,
  // is what runs into the 3 s cap.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("state") == 1; }));
  clock.advance(3s);
  EXPECT_FALSE(await(f));
  EXPECT_TRUE(
      logHas("T4R-174: vpn2 state query failed: TimeoutException after 3s: Future not completed"));
  // The transport's own time-out later ends the call; nobody hears of it.
  clock.advance(27s);
}

TEST_F(TunnelServiceTest, DisconnectSwallowsEverythingButAStuckProfile) {
  daemon.on("disconnect", FakeDaemon::Action::error("nope"));
  await(service->disconnect("sign-out"));
  EXPECT_TRUE(logHas("T4R-174: vpn2 disconnect reason=sign-out disarm=false"));
  EXPECT_TRUE(logHas("T4R-174: vpn2 disconnect did not answer cleanly: Bad state: service: nope"));

  daemon.on("disconnect", FakeDaemon::Action::silent());
  auto f = service->disconnect("user");
  // The count runs on from the failed call above, so this one is the second.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("disconnect") == 2; }));
  // 30 s is below kDisconnectCap (40 s), so the error logged is the transport's and not the cap's.
  clock.advance(30s);  // the transport gives up first
  await(f);
  EXPECT_TRUE(logHas("did not answer cleanly: ServiceUnreachable(no answer in time)"));
}

TEST_F(TunnelServiceTest, CatalogLinesAndFallback) {
  daemon.on("catalog", FakeDaemon::Action::ok(json{{"version", 2},
                                                   {"countries", {{{"iso", "de"}}}},
                                                   {"chains", json::array()},
                                                   {"error", "stale"}}));
  auto c = await(service->catalog(true));
  EXPECT_EQ(c.version(), 2);
  EXPECT_EQ(daemon.calls("catalog")[0], (json{{"refresh", 2}}));
  EXPECT_TRUE(logHas("T4R-174: catalog v2 countries=DE chains= error=stale"));

  // The reply says ok but its result is an array, so decoding fails and a version 0 catalog is
  // returned.
  daemon.on("catalog", FakeDaemon::Action::raw("{\"ok\":true,\"result\":[1]}"));
  c = await(service->catalog());
  EXPECT_EQ(c.version(), 0);
  EXPECT_TRUE(c.countries().empty());
  EXPECT_EQ(c.error(), "Vpn2FormatError(catalog: not an object)");
  EXPECT_TRUE(logHas("T4R-174: catalog call failed: Vpn2FormatError(catalog: not an object)"));
}

TEST_F(TunnelServiceTest, FlushAndTheQuietOperations) {
  daemon.on("flush", FakeDaemon::Action::ok(12));
  await(service->flush());
  EXPECT_TRUE(logHas("T4R-174: telemetry flush sent=12"));
  EXPECT_TRUE(await(service->hasProfile()));
  EXPECT_EQ(await(service->refreshExtensionStatus()), "notNeeded");
  EXPECT_TRUE(service->isSupported());
  await(service->note());
  EXPECT_EQ(daemon.calls("note")[0],
            (json{{"name", "vpn_permission_explained"}, {"params", json::object()}}));
  auto path = await(service->logPath());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (privateDir() / "vpn2-service.log").string());

  // From here on nothing answers: the new status is kept for extensionStatus(), and flush logs -1
  // instead of raising.
  daemon.stop();
  EXPECT_EQ(await(service->refreshExtensionStatus()), "serviceUnavailable");
  EXPECT_EQ(service->extensionStatus(), "serviceUnavailable");
  await(service->flush());
  EXPECT_TRUE(logHas("T4R-174: telemetry flush sent=-1"));
  await(service->release());
}

TEST_F(TunnelServiceTest, ConnectLogsItsRequest) {
  daemon.on("connect", FakeDaemon::Action::silent());
  // The daemon stays silent, yet this returns without the test moving the clock: connect does not
  // wait for the reply.
  await(service->connect("US", "DE", false));
  EXPECT_TRUE(logHas("T4R-174: vpn2 connect country=US entry=DE killSwitch=false"));
  daemon.stop();
  EXPECT_EQ(errorOf(service->connect("US", "", true)), "Vpn2ExtensionNotReady(serviceUnavailable)");
}

}  // namespace
}  // namespace kelbo::app
