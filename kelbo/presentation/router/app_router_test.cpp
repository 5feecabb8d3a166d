/*
 * Drives a real router from createAppRouter through navigation and link requests, and checks where
 * it lands, what stays pending and what is logged. Requests reach the redirect in two ways: a link
 * passed to go is captured during that navigation, while a request made on DeepLinkRouter takes
 * effect only once drainLoop has run the refresh. Most link tests call registerServices first,
 * because without VpnRepository a link stops at the splash.
 */
#include "kelbo/presentation/router/app_router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/presentation/router/router_test_fixture.h"

namespace kelbo::app {
namespace {

using testing::RouterFixture;

class AppRouter : public RouterFixture {
 protected:
  void SetUp() override {
    // The fixture is set up before the router, since createAppRouter registers its services in the
    // shared locator.
    RouterFixture::SetUp();
    router = createAppRouter();
    links = getIt.get<DeepLinkRouter>();
  }
  void TearDown() override {
    // The router is released before the fixture takes down what it was built on.
    router.reset();
    RouterFixture::TearDown();
  }
  std::string at() const { return router->top().state.matchedLocation; }
  // An unmatched location has no route path, and the placeholder keeps a failed comparison
  // readable.
  std::string routeOf() const { return router->top().state.routePath.value_or("<none>"); }
  std::string attribution(const std::string& rest) {
    // Uses the host from the build setting, because the DeepLinkRouter made by createAppRouter
    // takes that default.
    return "https://" + std::string(attributionLinkHost()) + rest;
  }

  std::shared_ptr<toolkit::Router> router;
  std::shared_ptr<DeepLinkRouter> links;
};

TEST_F(AppRouter, RegistersWhatItNeedsAndStartsOnTheSplash) {
  EXPECT_TRUE(getIt.isRegistered<DeepLinkRouter>());
  EXPECT_TRUE(getIt.isRegistered<AppLocaleCubit>());
  EXPECT_EQ(routeOf(), "/");
  // A second router keeps the registered instances.
  auto before = getIt.get<DeepLinkRouter>();
  auto again = createAppRouter();
  EXPECT_EQ(getIt.get<DeepLinkRouter>(), before);
}

TEST_F(AppRouter, EveryRouteMatchesAndUnknownPathsAreNotFound) {
  for (const auto& path : AppRoutes::all()) {
    // Nothing is pending here, so the redirect leaves each path alone and the route match is
    // tested by itself.
    router->go(path);
    EXPECT_EQ(routeOf(), path);
    EXPECT_NE(AppRoutes::screenName(path), "NotFoundScreen");
  }
  router->go("/does-not-exist");
  EXPECT_TRUE(router->top().state.error);
  EXPECT_EQ(AppRoutes::screenName("/does-not-exist"), "NotFoundScreen");
}

// The route table holds each route's screen builder beside its path and screen name: a builder
// lands on its own route only, a path that is no route is refused rather than kept where no
// router would reach it, and forgetting the builders keeps the routes.
TEST_F(AppRouter, ScreenBuildersLiveInTheRouteTable) {
  // The table outlives each test, so builders are cleared at the start, and again at the end for
  // the tests that follow.
  resetScreensForTesting();
  for (const auto& path : AppRoutes::all()) EXPECT_FALSE(screenBuilder(path)) << path;
  registerScreen(AppRoutes::home, [](const ScreenContext&) { return nullptr; });
  for (const auto& path : AppRoutes::all()) {
    // An empty std::function converts to false, so this shows that home alone received a builder.
    EXPECT_EQ(static_cast<bool>(screenBuilder(path)), path == AppRoutes::home) << path;
  }
  EXPECT_FALSE(screenBuilder("/does-not-exist"));
  EXPECT_THROW(registerScreen("/does-not-exist", [](const ScreenContext&) { return nullptr; }),
               std::invalid_argument);
  // A trailing slash makes a different path, because the lookup compares whole strings.
  EXPECT_THROW(registerScreen("/home/", [](const ScreenContext&) { return nullptr; }),
               std::invalid_argument);
  EXPECT_FALSE(notFoundScreenBuilder());
  registerNotFoundScreen([](const ScreenContext&) { return nullptr; });
  EXPECT_TRUE(notFoundScreenBuilder());
  resetScreensForTesting();
  EXPECT_FALSE(screenBuilder(AppRoutes::home));
  EXPECT_FALSE(notFoundScreenBuilder());
  // The count has to change along with the route table whenever a route is added or removed.
  EXPECT_EQ(AppRoutes::all().size(), 13u);
  EXPECT_EQ(AppRoutes::screenName(AppRoutes::home), "HomeScreen");
}

TEST_F(AppRouter, ReturnsToCallerAndServerArguments) {
  router->go("/login?return=true");
  EXPECT_TRUE(AppRoutes::returnsToCaller(router->top().state));
  // Only the exact text "true" counts, so "1" leaves the flag off.
  router->go("/register?return=1");
  EXPECT_FALSE(AppRoutes::returnsToCaller(router->top().state));

  router->go("/servers");
  auto none = ServersRouteArgs::from(router->top().state);
  EXPECT_FALSE(none.active);
  EXPECT_FALSE(none.connected);
  EXPECT_FALSE(none.server);
  // An extra of another type gives the defaults instead of an exception.
  router->go("/servers", std::string("not a record"));
  EXPECT_FALSE(ServersRouteArgs::from(router->top().state).active);
  router->go("/servers", ServersRouteArgs{.active = true, .connected = true, .server = {}});
  auto args = ServersRouteArgs::from(router->top().state);
  EXPECT_TRUE(args.active);
  EXPECT_TRUE(args.connected);
}

TEST_F(AppRouter, SchemeLinksReachTheirScreens) {
  // Without the services every link in the table below would end on the splash.
  registerServices();
  router->go("/home");
  struct Case {
    const char* link;
    const char* expected;
  };
  const Case cases[] = {
      {"kelbo://Speed_Test", "/speed-test"},
      {"kelbo:///multi_hop/", "/home"},
      {"kelbo://settings", "/settings"},
      // The path form names the destination too, and is not taken for the route of that path.
      {"kelbo:///speedtest", "/speed-test"},
      {"kelbo:///settings", "/settings"},
      {"kelbo://billing", "/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Each case starts from home with nothing pending. The links all differ in text, so none is
    // skipped as a repeat of the one before.
    router->go("/home");
    router->go(c.link);
    EXPECT_EQ(router->location(), c.expected);
    EXPECT_FALSE(links->pendingDestination());
    EXPECT_FALSE(links->hasPendingLogin());
  }
  EXPECT_TRUE(logged("MenuBar → /speed-test"));
  // The origin is empty because the location being left is the link itself, which matched no
  // route.
  EXPECT_TRUE(logged("DeepLink → Login (from )"));
}

TEST_F(AppRouter, TheSameLinkTwiceOpensItsDestinationOnce) {
  registerServices();
  router->go("/home");
  router->go("kelbo://settings");
  EXPECT_EQ(router->location(), "/settings");
  // The text equals the last captured link, so no request is made. With nothing pending, the
  // redirect falls through to its home fallback for links.
  router->go("kelbo://settings");
  EXPECT_EQ(router->location(), "/home");
  EXPECT_FALSE(links->pendingDestination());
}

TEST_F(AppRouter, ALinkBeforeTheServicesWaitsOnTheSplash) {
  // The services are deliberately left out. The link is recorded, the redirect answers with the
  // splash, and there the gate keeps the destination pending.
  router->go("kelbo://settings");
  EXPECT_EQ(router->location(), "/");
  EXPECT_EQ(links->pendingDestination(), MenuDestination::settings);
}

TEST_F(AppRouter, DestinationsWaitBehindTheSplashPrivacyAndUpdateScreens) {
  registerServices();
  for (const char* held : {"/", "/privacy", "/update-required"}) {
    SCOPED_TRACE(held);
    router->go(held);
    links->requestDestination(MenuDestination::speedTest);
    // Runs the refresh caused by the request; without it the location would be unchanged for the
    // wrong reason.
    toolkit::drainLoop();
    EXPECT_EQ(router->location(), held);
    EXPECT_EQ(links->pendingDestination(), MenuDestination::speedTest);
    // Removes the held request so that the next screen is tested with its own.
    links->consumePendingDestination();
  }
  // Served as soon as the user lands on the next screen.
  router->go("/privacy");
  links->requestDestination(MenuDestination::settings);
  toolkit::drainLoop();
  // "/welcome" is not a gate, so this navigation consumes the request and is sent on to settings.
  router->go("/welcome");
  EXPECT_EQ(router->location(), "/settings");
}

TEST_F(AppRouter, ALinkArrivingWhileOnAScreenIsServedByTheRefresh) {
  registerServices();
  router->go("/home");
  // Handing the link to DeepLinkRouter bypasses the capture in the redirect, so only the
  // notification can bring the router to it.
  links->requestUri(*toolkit::Uri::parse("kelbo://settings"));
  // The refresh is not immediate: the location holds until the loop is drained.
  EXPECT_EQ(router->location(), "/home");
  toolkit::drainLoop();
  EXPECT_EQ(router->location(), "/settings");

  // A destination equal to where the user is: consumed, no navigation.
  links->requestDestination(MenuDestination::settings);
  toolkit::drainLoop();
  EXPECT_EQ(router->location(), "/settings");
  EXPECT_FALSE(links->pendingDestination());
}

TEST_F(AppRouter, LoginRequestsWithAndWithoutAnAccount) {
  registerServices();
  router->go("/home");
  links->requestOpenLogin();
  toolkit::drainLoop();
  EXPECT_EQ(router->location(), "/login");
  EXPECT_TRUE(logged("DeepLink → Login (from /home)"));
  EXPECT_FALSE(links->hasPendingLogin());

  // Already on the login screen: consumed, no navigation.
  links->requestOpenLogin();
  toolkit::drainLoop();
  EXPECT_EQ(router->location(), "/login");
  EXPECT_FALSE(links->hasPendingLogin());

  // Signed in: ignored, and a stored automatic sign-in id is dropped.
  auth->registered = true;
  router->go("/home");
  links->requestAutoLogin("orphan");
  // The id is stored as soon as it is requested, before any redirect has run.
  EXPECT_EQ(prefs()->pendingAutoLoginUserId(), "orphan");
  toolkit::drainLoop();
  EXPECT_EQ(router->location(), "/home");
  // Both copies must go, or the stored one would ask for a login again after a restart.
  EXPECT_FALSE(links->pendingAutoLoginUserId());
  EXPECT_EQ(prefs()->pendingAutoLoginUserId(), std::nullopt);
  EXPECT_TRUE(logged("DeepLink: discarded an orphaned auto-login id (login ignored)"));
  EXPECT_TRUE(logged("DeepLink → Login ignored (already logged in)"));
}

TEST_F(AppRouter, AttributionLinksReachingTheRouterDirectly) {
  registerServices();
  router->go("/home");
  router->go(attribution("/x?deep_link_sub1=u7"));
  EXPECT_TRUE(logged("OneLink URI reached the router directly"));
  // A sub1 value requests an auto-login, which also raises the login request that leads here.
  EXPECT_EQ(router->location(), "/login");
  // The login screen's state holder takes the id.
  EXPECT_EQ(links->pendingAutoLoginUserId(), "u7");
  EXPECT_EQ(prefs()->pendingAutoLoginUserId(), "u7");

  // The login flag was consumed on the way to the login screen, so the id still pending does not
  // pull the user back there.
  router->go("/home");
  // With neither a sub1 nor the funnel value no request is made, and the link ends on home.
  router->go(attribution("/x?deep_link_value=nothing"));
  EXPECT_EQ(router->location(), "/home");
}

TEST_F(AppRouter, AFailingAccountLookupDoesNotStopNavigation) {
  registerServices();
  getIt.reset();
  registerServices();
  // No account repository: taken as not signed in.
  getIt.reset();
  // The same instance goes back in, because it is the one the existing router listens to.
  getIt.registerSingleton<DeepLinkRouter>(links);
  // A null factory is enough, since the redirect asks only whether this repository is registered
  // and does not fetch it.
  getIt.registerLazySingleton<VpnRepository>(
      []() -> std::shared_ptr<VpnRepository> { return nullptr; });
  router->go("/home");
  links->requestOpenLogin();
  toolkit::drainLoop();
  EXPECT_EQ(router->location(), "/login");
}

}  // namespace
}  // namespace kelbo::app
