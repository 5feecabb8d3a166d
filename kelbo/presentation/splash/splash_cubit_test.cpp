/*
 * Runs the start-up holder on a fake clock and checks when a route appears, which one it is and
 * what is logged. The fixture fills getIt with the services and two doubles; start() then creates
 * the holder, whose bootstrap begins at once. routeAfter() moves the clock, drains the loop so
 * that waiting work can resume, and returns the route now held in the state. Preferences, doubles
 * and link requests therefore have to be in place before start() is called.
 */
#include "kelbo/presentation/splash/splash_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/presentation/router/router_test_fixture.h"
#include "kelbo/presentation/splash/splash_test_support.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

class Splash : public testing::RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    registerServices();
    // The same object goes into getIt and into the fixture, so a login request made by a test is
    // the one the start-up finds.
    links = std::make_shared<DeepLinkRouter>();
    getIt.registerSingleton<DeepLinkRouter>(links);
    getIt.registerSingleton<AppTrackingService>(std::make_shared<AppTrackingService>());
    // Registered under the interface type, while the member keeps the concrete double so that
    // tests can set withdrawn.
    getIt.registerSingleton<StartupUpdateCheck>(update);
    getIt.registerSingleton<UpdatePrompts>(prompts);
  }
  // A test that never calls start() leaves cubit null. The loop is drained before the collector is
  // read, so errors from work that ends only after the close count too.
  void TearDown() override {
    if (cubit) cubit->close().ignore();
    cubit.reset();
    toolkit::drainLoop();
    EXPECT_EQ(uncaught.errors, std::vector<std::string>{});
    RouterFixture::TearDown();
  }

  // A start-up whose services are ready after `after`.
  static SplashCubit::InitServices readyAfter(toolkit::Duration after) {
    // The delay is made when the holder calls the function, so the time counts from the start-up
    // and not from this line.
    return [after] { return toolkit::delay(after); };
  }
  void start(SplashCubit::InitServices init = readyAfter(300ms)) {
    cubit = SplashCubit::create(std::move(init));
    routes = cubit->stream().listen([this](const SplashState& s) { emitted.push_back(s); });
  }
  // Steps add up within a test: 1999 ms and then 1 ms stand at exactly 2 s.
  std::optional<SplashRoute> routeAfter(toolkit::Duration d) {
    clock.advance(d);
    toolkit::drainLoop();
    return cubit->state().route;
  }

  // Declared before the holder and the subscription, so it is destroyed after them.
  toolkit::ScopedFakeClock clock;
  toolkit::testing::UncaughtCollector uncaught;
  std::shared_ptr<DeepLinkRouter> links;
  std::shared_ptr<testing::FakeUpdateCheck> update = std::make_shared<testing::FakeUpdateCheck>();
  std::shared_ptr<testing::RecordingPrompts> prompts =
      std::make_shared<testing::RecordingPrompts>();
  std::shared_ptr<SplashCubit> cubit;
  toolkit::StreamSubscription routes;
  std::vector<SplashState> emitted;
};

// The services are ready at 300 ms, yet the route waits for kMinimumShown: nothing at 1999 ms,
// privacy at 2000 ms, and just one state emitted.
TEST_F(Splash, ReadyServicesStillShowTheSplashForTwoSeconds) {
  start();
  EXPECT_TRUE(logged("Splash bootstrap start"));
  EXPECT_EQ(routeAfter(1999ms), std::nullopt);
  EXPECT_EQ(routeAfter(1ms), SplashRoute::privacy);
  EXPECT_EQ(emitted.size(), 1u);
  // The launch check of the update offer, not waited for.
  EXPECT_EQ(prompts->checks, (std::vector<std::pair<std::string, bool>>{{"launch", false}}));
  EXPECT_TRUE(cubit->bootstrap().isDone());
}

TEST_F(Splash, SlowServicesAreCutAtTenSecondsAndGoOnAfterwards) {
  bool lateStepRan = false;
  // A lambda coroutine reads its captures from the closure, not from its own frame, so the closure
  // and lateStepRan both have to outlive the 30 s wait.
  start([&]() -> toolkit::Future<void> {
    co_await toolkit::delay(30s);
    lateStepRan = true;
    shellLog("late step");
  });
  EXPECT_EQ(routeAfter(9s), std::nullopt);
  EXPECT_EQ(routeAfter(1s), SplashRoute::privacy);
  EXPECT_TRUE(logged("Splash: init timed out — routing anyway"));
  EXPECT_FALSE(lateStepRan);
  // 10 s + 20 s = 30 s, the end of the delay. The cap ends the waiting for the services, not the
  // services' own work.
  routeAfter(20s);
  EXPECT_TRUE(lateStepRan);
  EXPECT_TRUE(logged("late step"));
}

// The throw at 100 ms shortens nothing: the route still comes at 2 s, and only the log tells of
// the failure.
TEST_F(Splash, AFailedStartUpIsLoggedAndStillRoutes) {
  start([]() -> toolkit::Future<void> {
    co_await toolkit::delay(100ms);
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(routeAfter(2s), SplashRoute::privacy);
  EXPECT_TRUE(logged("Splash: init failed: boom"));
}

TEST_F(Splash, WhereTheUserGoesFirst) {
  struct Case {
    const char* name;
    bool accepted, onboarded, signedIn, loginLink, withdrawn;
    SplashRoute expected;
  };
  // The flags stand in the order of the fields above. The rows also show precedence: the last one
  // sets all five flags and still ends in updateRequired, and the login link goes home although
  // nothing was accepted.
  const Case cases[] = {
      {"first start", false, false, false, false, false, SplashRoute::privacy},
      {"accepted only", true, false, false, false, false, SplashRoute::welcome},
      {"onboarded", true, true, false, false, false, SplashRoute::home},
      {"signed in", true, false, true, false, false, SplashRoute::home},
      {"login link skips the gate", false, false, false, true, false, SplashRoute::home},
      {"withdrawn build", true, true, true, true, true, SplashRoute::updateRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    static_cast<void>(store->clear());  // in memory: nothing to write, every key gone
    if (c.accepted) prefs()->setPrivacyAccepted().ignore();
    if (c.onboarded) prefs()->setOnboarded().ignore();
    auth->registered = c.signedIn;
    // The start-up leaves a login request pending, so one from an earlier row is dropped before
    // this row sets its own.
    links->consumePendingLogin();
    if (c.loginLink) links->requestOpenLogin();
    update->withdrawn = c.withdrawn;
    start();
    EXPECT_EQ(routeAfter(2s), c.expected);
    cubit->close().ignore();
  }
  EXPECT_TRUE(logged("Splash: privacy not accepted → privacy gate"));
  EXPECT_TRUE(logged("resolvePostGateRoute → welcome (loggedIn=false onboarded=false)"));
  EXPECT_TRUE(logged("resolvePostGateRoute → home (loggedIn=false onboarded=true)"));
  EXPECT_TRUE(logged("resolvePostGateRoute → home (loggedIn=true onboarded=false)"));
  EXPECT_TRUE(logged("Splash: build withdrawn (newest is 9.9.9) → update required"));
}

TEST_F(Splash, ALoginLinkRecordsThePrivacyAcceptance) {
  links->requestOpenLogin();
  start();
  EXPECT_EQ(routeAfter(2s), SplashRoute::home);
  EXPECT_TRUE(logged("Splash: privacy skipped — arrived via deep link"));
  // The test never accepts anything itself, so this flag can only come from the start-up.
  EXPECT_TRUE(prefs()->hasAcceptedPrivacy());
  EXPECT_TRUE(logged("ATT: skipped — no App Tracking Transparency on linux"));
  // The router serves the login request after the first screen.
  EXPECT_TRUE(links->hasPendingLogin());
}

// Closed at 1 s, before the 2 s minimum is up. With the clock at 3 s the bootstrap has still
// completed, but the state has no route and nothing was emitted.
TEST_F(Splash, AClosedHolderDoesNotRoute) {
  start();
  clock.advance(1s);
  cubit->close().ignore();
  clock.advance(2s);
  toolkit::drainLoop();
  EXPECT_TRUE(cubit->bootstrap().isDone());
  EXPECT_EQ(cubit->state().route, std::nullopt);
  EXPECT_TRUE(emitted.empty());
}

// The decision breaks off before resolvePostGateRoute() is reached, which is why none of its lines
// may be in the log.
TEST_F(Splash, ADecisionThatCannotBeMadeGoesHome) {
  // Services not set up: the preferences cannot be looked up.
  getIt.reset();
  start();
  EXPECT_EQ(routeAfter(2s), SplashRoute::home);
  EXPECT_TRUE(loggedStartingWith("Splash: routing failed ("));
  EXPECT_TRUE(loggedStartingWith("resolvePostGateRoute") == false);
}

TEST_F(Splash, AnUnreadableAccountCountsAsLoggedOut) {
  getIt.reset();
  registerServices();
  getIt.reset();
  // Only the preferences are put back. The onboarding flag can be read, while the account lookup
  // fails and is taken as logged out instead of being thrown on.
  getIt.registerSingleton<PreferenceStore>(store);
  getIt.registerLazySingleton<PreferencesDataSource>(
      [] { return std::make_shared<PreferencesDataSource>(getIt.get<PreferenceStore>()); });
  EXPECT_FALSE(resolvePostGateRoute());
  EXPECT_TRUE(loggedStartingWith("resolvePostGateRoute: auth state unreadable ("));
  EXPECT_TRUE(logged("resolvePostGateRoute → welcome (loggedIn=false onboarded=false)"));
}

}  // namespace
}  // namespace kelbo::app
