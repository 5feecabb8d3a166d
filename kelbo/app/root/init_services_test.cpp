// The start-up of the services with the real set-up, the real tunnel client over a daemon
// double, and no desktop buses.
#include "kelbo/app/root/init_services.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/data/auth/app_check_service.h"
#include "kelbo/data/vpn/vpn_test_fixture.h"
#include "kelbo/presentation/router/deep_link_router.h"
#include "kelbo/presentation/router/router_test_fixture.h"
#include "kelbo/presentation/splash/splash_cubit.h"
#include "kelbo/presentation/splash/splash_test_support.h"
#include "kelbo/tunnel_client/testing/loop_helpers.h"

namespace kelbo::app {
namespace {

using tunnel_client::testing::FakeDaemon;
using tunnel_client::testing::loopUntil;

class InitServices : public testing::VpnFixture {
 protected:
  void SetUp() override {
    // Nothing answers on the desktop buses here.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelbo-test-session", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelbo-test-system", 1);
    VpnFixture::SetUp();
    getIt.reset();
    setShellLogSinkForTesting([](std::string_view line) { core::CrashLog::write(line); });
    // Registered by the account code's own set-up; the start-up only needs them present.
    getIt.registerSingleton<AuthRepository>(auth);
    getIt.registerSingleton<AppCheckService>(std::make_shared<AppCheckService>());
    getIt.registerSingleton<StartupUpdateCheck>(update);
    daemon.setState({{"phase", "connected"}, {"updated_at", now()}});
    daemon.on("logTail", FakeDaemon::Action::ok("daemon log text"));
    daemon.on("flush", FakeDaemon::Action::ok(0));
  }
  void TearDown() override {
    toolkit::drainLoop();
    setShellLogSinkForTesting(nullptr);
    getIt.reset();
    VpnFixture::TearDown();
  }

  std::shared_ptr<testing::FakeAuthRepository> auth =
      std::make_shared<testing::FakeAuthRepository>();
  std::shared_ptr<testing::FakeUpdateCheck> update = std::make_shared<testing::FakeUpdateCheck>();
};

TEST_F(InitServices, EveryStepRunsInOrder) {
  auto done = initServices();
  ASSERT_TRUE(loopUntil([&] { return done.isDone(); }, std::chrono::seconds(20)));
  done.get();
  const std::string text = log();
  const std::vector<std::string> ordered = {
      "env: linux ",        "T4R-102/108: Splash resolved the live tunnel state as connected",
      "AppInfo: version=",  "T4R-174: tunnel holder log at ",
      "AppsFlyer: skipped", "MenuBar: not macOS → status item skipped",
  };
  std::size_t at = 0;
  for (const auto& line : ordered) {
    const auto found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << text;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(update->checks, 1);
  EXPECT_TRUE(getIt.isRegistered<DeepLinkRouter>());
  EXPECT_EQ(text.find("T4R-100: Firebase stack failed"), std::string::npos);
  // The daemon double has no catalog: the guarded prefetch says so and the start-up ends well.
  EXPECT_NE(text.find("Splash: server prefetch failed: "), std::string::npos) << text;
  EXPECT_TRUE(loopUntil([&] { return daemon.callCount("flush") >= 1; }));
}

TEST_F(InitServices, ALinkPendingFromAPreviousRunIsRestored) {
  // A first run stored an automatic sign-in id and ended before it was used.
  {
    auto store = PreferenceStore::Open(*toolkit::applicationDataDir());
    PreferencesDataSource(store).setPendingAutoLoginUserId("u-9").ignore();
  }
  auto done = initServices();
  ASSERT_TRUE(loopUntil([&] { return done.isDone(); }, std::chrono::seconds(20)));
  done.get();
  EXPECT_TRUE(getIt.get<DeepLinkRouter>()->hasPendingLogin());
  EXPECT_EQ(getIt.get<DeepLinkRouter>()->pendingAutoLoginUserId(), "u-9");
}

// An account that cannot be made (the identity service refuses) ends the start-up at that step.
struct RefusingAuthRepository : testing::FakeAuthRepository {
  toolkit::Future<std::optional<AuthResult>> ensureSignedIn() override {
    return fail<std::optional<AuthResult>>();
  }
};

TEST_F(InitServices, WithoutTheAccountTheStartUpEndsThereAndSaysWhy) {
  getIt.reset();
  getIt.registerSingleton<AuthRepository>(std::make_shared<RefusingAuthRepository>());
  getIt.registerSingleton<AppCheckService>(std::make_shared<AppCheckService>());
  auto done = initServices();
  ASSERT_TRUE(loopUntil([&] { return done.isDone(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(done.hasError());
  done.ignore();
  EXPECT_EQ(log().find("MenuBar: not macOS"), std::string::npos);
}

}  // namespace
}  // namespace kelbo::app
