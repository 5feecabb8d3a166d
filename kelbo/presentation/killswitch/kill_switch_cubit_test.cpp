// The kill switch holder over the real repository, kill-switch service and tunnel client,
// talking to a stand-in daemon on a real socket.
#include "kelbo/presentation/killswitch/kill_switch_cubit.h"
#include "kelbo/data/services/services_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/data/vpn/vpn_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tunnel_client::testing::loopUntil;
using VS = VpnConnectionState;

// Builds fresh services for each test on top of the VPN fixture's daemon and repository, and
// records the states the holder emits. A test may call open() several times; each call replaces
// the holder and starts an empty recording.
class KillSwitchCubitTest : public testing::VpnFixture {
 protected:
  void SetUp() override {
    // No notification server: the service logs that and still grants the permission.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied into a string before setenv() below, which may invalidate the pointer from getenv().
    // An empty optional means the variable was not set, so TearDown() removes it instead of
    // leaving an empty value.
    savedBus_ = bus ? std::optional<std::string>(bus) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelbo-test-bus", 1);
    VpnFixture::SetUp();
    // The default answer is an installed block; a test that needs another one replaces it before
    // the read it wants to influence.
    daemon.on("killSwitchStatus", FakeDaemon::Action::ok(json{{"blocking", true}}));
    notifications = std::make_shared<NotificationService>();
    auto connectivity = std::make_shared<ConnectivityService>(
        std::make_shared<kelbo::app::testing::ScriptedKinds>(),
        [this] { return repo->lastState(); });
    killSwitch = std::make_shared<KillSwitchService>(prefs, repo, notifications,
                                                     std::make_shared<KillSwitchPlatform>(),
                                                     connectivity, [] { return true; });
  }

  void TearDown() override {
    // Taken down in the reverse order of building: the holder is closed while the service, the
    // repository and the daemon are still there, and the base fixture goes after everything that
    // uses it.
    if (cubit) toolkit::testing::await(cubit->close());
    cubit.reset();
    killSwitch.reset();
    notifications.reset();
    VpnFixture::TearDown();
    // The environment belongs to the whole process, so a changed address would leak into later
    // tests.
    if (savedBus_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // The recorder listens before onInit() runs, so the states published during the start are
  // recorded too. The returned reference is good until the next open() or TearDown().
  KillSwitchCubit& open() {
    if (cubit) toolkit::testing::await(cubit->close());
    cubit = std::make_shared<KillSwitchCubit>(prefs, notifications, killSwitch, repo,
                                              std::make_shared<AnalyticsService>());
    emitted.clear();
    recorder = cubit->stream().listen([this](const KillSwitchState& s) { emitted.push_back(s); });
    toolkit::testing::await(cubit->onInit());
    settle();
    return *cubit;
  }

  // The condition is never true, so the loop runs for the whole 30 ms. This gives unawaited work,
  // which leaves no future to wait on, time to finish, and gives an unwanted emission time to show
  // up.
  void settle() {
    toolkit::runLoopUntil([] { return false; }, 30ms);
  }

  // The tunnel as the daemon reports it, taken in by the repository.
  void tunnelIs(const std::string& phase) {
    daemon.setState({{"phase", phase}, {"updated_at", now()}});
    // The daemon's new phase reaches the holder only through the repository, so the repository is
    // made to fetch it first; settle() then lets the status read started by the listener run.
    toolkit::testing::await(repo->syncState());
    settle();
  }

  // Counts the changes from false to true, not the states that carry the flag. A recording of
  // false, true, true, false, true gives 2, so another field changing during a pulse does not add
  // a request.
  int connectRequests() const {
    int n = 0;
    bool before = false;
    for (const auto& s : emitted) {
      if (s.requestConnect && !before) ++n;
      before = s.requestConnect;
    }
    return n;
  }

  std::shared_ptr<NotificationService> notifications;
  std::shared_ptr<KillSwitchService> killSwitch;
  std::shared_ptr<KillSwitchCubit> cubit;
  std::vector<KillSwitchState> emitted;
  toolkit::StreamSubscription recorder;

 private:
  std::optional<std::string> savedBus_;
};

TEST_F(KillSwitchCubitTest, StartsFromThePreferencesAndReadsTheDaemonsBlock) {
  // Both are stored before open(), since the constructor takes its first state from them. osArmed
  // starts as false, so finding it true below shows that the daemon was asked.
  prefs->setKillSwitchEnabled(true).ignore();
  prefs->setKillSwitchPushEnabled(true).ignore();
  open();
  EXPECT_TRUE(cubit->state().enabled);
  EXPECT_TRUE(cubit->state().pushEnabled);
  EXPECT_TRUE(cubit->state().osEnforceable);
  EXPECT_TRUE(cubit->state().osArmed);
  EXPECT_FALSE(cubit->state().requestConnect);
  EXPECT_TRUE(
      logHas("T4R-114 KillSwitch OS status (linux): helper available=true block armed=true "
             "(read back from kelbo-helper, not inferred from the preference)"));
}

// Separates a daemon that answers "not blocking", which is enforceable but not armed, from one
// that refuses or is absent, where both flags must be false.
TEST_F(KillSwitchCubitTest, BlockStatusAsTheDaemonAnswersIt) {
  struct Case {
    const char* what;
    std::optional<FakeDaemon::Action> answer;  // none: the daemon is not there
    bool enforceable;
    bool armed;
  };
  const Case cases[] = {
      {"blocking", FakeDaemon::Action::ok(json{{"blocking", true}}), true, true},
      {"not blocking", FakeDaemon::Action::ok(json{{"blocking", false}, {"tunnel", true}}), true,
       false},
      {"refused", FakeDaemon::Action::error("no"), false, false},
      {"daemon down", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.answer) {
      daemon.on("killSwitchStatus", *c.answer);
    } else {
      // The daemon is not started again, so this case has to stay last in the table.
      daemon.stop();
    }
    open();
    EXPECT_EQ(cubit->state().osEnforceable, c.enforceable);
    EXPECT_EQ(cubit->state().osArmed, c.armed);
  }
}

TEST_F(KillSwitchCubitTest, EveryChangeAsksForATunnelRebuildExceptOffWithNoTunnel) {
  struct Case {
    const char* phase;
    bool on;
    int requests;
    const char* line;
  };
  const Case cases[] = {
      {"idle", true, 1, "KillSwitch: enabled → asking for a tunnel refresh (active=false)"},
      {"idle", false, 0, nullptr},
      {"connected", true, 1, "KillSwitch: enabled → asking for a tunnel refresh (active=true)"},
      {"connected", false, 1, "KillSwitch: disabled → asking for a tunnel refresh (active=true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + (c.on ? " on" : " off"));
    // The preference starts as the opposite of the wanted value, so each case is a real change. It
    // has to be set before open(), which builds the holder from it.
    prefs->setKillSwitchEnabled(!c.on).ignore();
    tunnelIs(c.phase);
    open();
    toolkit::testing::await(cubit->toggleEnabled(c.on));
    settle();
    EXPECT_EQ(prefs->killSwitchEnabled(), c.on);
    EXPECT_EQ(cubit->state().enabled, c.on);
    EXPECT_EQ(connectRequests(), c.requests);
    EXPECT_FALSE(cubit->state().requestConnect) << "a pulse";
    if (c.line) {
      EXPECT_TRUE(logHas(c.line));
    }
  }
  EXPECT_TRUE(logHas("KillSwitch toggleEnabled(true)"));
  EXPECT_TRUE(logHas("KillSwitch syncOsState(true): no-op on Linux"));
  EXPECT_TRUE(
      logHas("KillSwitch[enabled]: enabled=true push=false notifPermission=true (linux: "
             "nftables block installed by kelbo-helper at Connect)"));
  EXPECT_TRUE(logHas("KillSwitch[disabled]: enabled=false"));
}

TEST_F(KillSwitchCubitTest, TurningOnReadsTheBlockAgain) {
  open();
  daemon.on("killSwitchStatus", FakeDaemon::Action::ok(json{{"blocking", false}}));
  // The second open() reads the new answer and brings osArmed down to false. The true expected at
  // the end can then come only from the read inside toggleEnabled(), which is awaited there, so no
  // settle() is needed.
  open();
  EXPECT_FALSE(cubit->state().osArmed);
  daemon.on("killSwitchStatus", FakeDaemon::Action::ok(json{{"blocking", true}}));
  toolkit::testing::await(cubit->toggleEnabled(true));
  EXPECT_TRUE(cubit->state().osArmed);
}

TEST_F(KillSwitchCubitTest, PushSwitchStoresThePreference) {
  open();
  toolkit::testing::await(cubit->togglePush(true));
  EXPECT_TRUE(prefs->killSwitchPushEnabled());
  EXPECT_TRUE(cubit->state().pushEnabled);
  EXPECT_TRUE(logHas("KillSwitch togglePush: notification permission granted=true"));
  toolkit::testing::await(cubit->togglePush(false));
  EXPECT_FALSE(prefs->killSwitchPushEnabled());
  EXPECT_FALSE(cubit->state().pushEnabled);
  // The notification choice is not part of the tunnel's setup, so neither direction may ask for a
  // rebuild.
  EXPECT_EQ(connectRequests(), 0);
}

TEST_F(KillSwitchCubitTest, EveryTunnelStateReadsTheBlockAgainAndResumeToo) {
  open();
  // open() has already queried the status, so the test looks for a rise above this count rather
  // than a fixed number.
  const int before = daemon.callCount("killSwitchStatus");
  daemon.on("killSwitchStatus", FakeDaemon::Action::ok(json{{"blocking", false}}));
  tunnelIs("connected");
  // The listener starts its read without anyone awaiting it, so the test polls for the call and
  // then for its effect. onAppResumed() returns the read's future and can be awaited directly.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("killSwitchStatus") > before; }));
  ASSERT_TRUE(loopUntil([&] { return !cubit->state().osArmed; }));

  daemon.on("killSwitchStatus", FakeDaemon::Action::ok(json{{"blocking", true}}));
  toolkit::testing::await(cubit->onAppResumed());
  EXPECT_TRUE(cubit->state().osArmed);
}

TEST_F(KillSwitchCubitTest, ClosedHolderEmitsNothingMore) {
  open();
  ASSERT_TRUE(cubit->state().osArmed);
  // The answer that arrives after the close would clear it.
  daemon.on("killSwitchStatus", FakeDaemon::Action::ok(json{{"blocking", false}}));
  // The future is kept so that the suspended toggle can be run to its end after the close. Its
  // late results must leave the state alone, and so must the tunnel change that follows.
  auto toggling = cubit->toggleEnabled(true);
  toolkit::testing::await(cubit->close());
  toolkit::testing::await(toggling);
  tunnelIs("connected");
  settle();
  EXPECT_TRUE(cubit->state().osArmed);
  EXPECT_EQ(connectRequests(), 0);
  EXPECT_TRUE(prefs->killSwitchEnabled()) << "the choice itself is kept";
}

}  // namespace
}  // namespace kelbo::app
