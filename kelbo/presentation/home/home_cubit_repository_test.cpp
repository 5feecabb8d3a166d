// The home holder over the real repository and tunnel service, talking to a stand-in daemon on
// a real socket; the network answers are scripted.
#include <gtest/gtest.h>

#include "kelbo/data/vpn/vpn_test_fixture.h"
#include "kelbo/presentation/home/home_cubit.h"
#include "kelbo/presentation/home/home_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tunnel_client::testing::loopUntil;
using VS = VpnConnectionState;

// Each test drives the loop itself: it pushes a daemon notice or moves the clock, then waits for
// the cubit's state to follow.
class HomeOverRepositoryTest : public testing::VpnFixture {
 protected:
  void SetUp() override {
    VpnFixture::SetUp();
    // The connect call gets no scripted reply, so the first test moves the tunnel on with pushed
    // phases alone.
    daemon.on("connect", FakeDaemon::Action::silent());
    // Two countries without chains give the two servers the first test counts; FR comes first,
    // which makes it the default choice to dial.
    daemon.on("catalog",
              FakeDaemon::Action::ok(json{{"version", 7},
                                          {"countries",
                                           {{{"iso", "FR"}, {"cities", {"Paris"}}, {"nodes", 2}},
                                            {{"iso", "JP"}, {"cities", {"Tokyo"}}, {"nodes", 1}}}},
                                          {"chains", json::array()}}));
  }
  void TearDown() override {
    // Closing comes before the base teardown because the cubit still holds the fixture's
    // repository and preferences.
    if (cubit) toolkit::testing::await(cubit->close());
    cubit.reset();
    VpnFixture::TearDown();
  }

  void open() {
    cubit =
        std::make_shared<HomeCubit>(repo, prefs, std::make_shared<AnalyticsService>(), net.ports());
    alerts = 0;
    // Listening starts before onInit() so that an alert raised during start-up is counted too.
    recorder = cubit->stream().listen([this](const HomeState& s) {
      // Counts only the change from false to true: states with showError false, true, true add one
      // alert, not two.
      if (s.showError && !lastShowError) ++alerts;
      lastShowError = s.showError;
    });
    toolkit::testing::await(cubit->onInit());
  }
  bool statusBecomes(VS s) {
    return loopUntil([&] { return cubit->state().status == s; });
  }

  testing::ScriptedNetwork net;
  std::shared_ptr<HomeCubit> cubit;
  toolkit::StreamSubscription recorder;
  int alerts = 0;
  bool lastShowError = false;
};

TEST_F(HomeOverRepositoryTest, ConnectReachesTheDaemonAndTheTunnelDropIsHeldBackThenShown) {
  open();
  ASSERT_EQ(cubit->state().servers.size(), 2u);
  auto dial = cubit->toggleConnection();
  // The notices below reach only a repository that has subscribed by then.
  ASSERT_TRUE(
      loopUntil([&] { return daemon.callCount("connect") == 1 && daemon.subscriberCount() == 1; }));
  // With nothing selected by the test, the toggle falls back to the first server, hence FR.
  EXPECT_EQ(daemon.calls("connect")[0],
            (json{{"country", "FR"}, {"kill_switch", false}, {"started_by", "app"}}));
  EXPECT_EQ(cubit->state().status, VS::connecting);
  push({{"phase", "connected"}, {"updated_at", now()}});
  ASSERT_TRUE(statusBecomes(VS::connected));
  ASSERT_TRUE(loopUntil([&] { return dial.isDone(); }));

  push({{"phase", "failed"},
        {"updated_at", now()},
        {"attempt_id", "0123456789abcdef"},
        {"failure",
         {{"outcome", "N_HANDSHAKE_TIMEOUT"},
          {"stage", "handshake"},
          {"text", "no answer"},
          {"attempt_id", "0123456789abcdef"}}}});
  ASSERT_TRUE(loopUntil([&] { return repo->lastState() == VS::error; }));
  // The repository already reports the error, but the cubit may not have handled it yet; without
  // draining, the status could still read connected.
  toolkit::drainLoop();
  EXPECT_EQ(cubit->state().status, VS::connecting) << "held back while it may recover";
  // No further notice is pushed, so only the passing of time can turn the held error into a shown
  // one.
  clock.advance(15s);
  ASSERT_TRUE(statusBecomes(VS::error));
  EXPECT_EQ(alerts, 1);
  ASSERT_TRUE(cubit->state().failure);
  EXPECT_EQ(cubit->state().failure->outcome(), "N_HANDSHAKE_TIMEOUT");
  // The support code is the first eight characters of the attempt id: 0123456789abcdef gives
  // 01234567.
  EXPECT_EQ(cubit->state().failure->supportCode(), "01234567");
}

TEST_F(HomeOverRepositoryTest, DaemonThatDoesNotAnswerIsShownAtOnce) {
  open();
  // Stopping only after open() leaves the server list loaded, so the toggle has something to dial.
  daemon.stop();
  toolkit::testing::await(cubit->toggleConnection());
  // The clock is never advanced here, so this error did not wait out the grace period.
  EXPECT_EQ(cubit->state().status, VS::error);
  EXPECT_EQ(alerts, 1);
  ASSERT_TRUE(cubit->state().failure);
  EXPECT_EQ(cubit->state().failure->outcome(), "C_EXTENSION_NOT_READY");
  EXPECT_EQ(daemon.callCount("connect"), 0);
}

}  // namespace
}  // namespace kelbo::app
