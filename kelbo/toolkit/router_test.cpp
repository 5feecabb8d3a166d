/*
 * Drives the router through its public calls and checks the page on top, the stack and the results
 * handed to pushers. Each test takes its options from basic() and, where it needs one, supplies a
 * redirect hook as a lambda that decides from the location alone or from state captured in the
 * test. Navigation takes effect inside the call, while push results and listenable refreshes are
 * observed by running the main loop with testing::await or drainLoop.
 */
#include "kelbo/toolkit/router.h"

#include <gtest/gtest.h>

#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::toolkit {
namespace {

// Lets a test choose the moment at which the refresh listenable notifies.
class Trigger : public ChangeNotifier {
 public:
  void fire() { notifyListeners(); }
};

// The limit of 5 is what the redirect chain test counts against. A path outside these four gives a
// page with an error.
Router::Options basic(Router::Redirect redirect = {}) {
  return {.paths = {"/", "/home", "/login", "/settings"},
          .redirect = std::move(redirect),
          .redirectLimit = 5,
          .initialLocation = "/",
          .refreshListenable = nullptr};
}

TEST(Router, StartsAtTheInitialLocationAndMatchesPaths) {
  Router router(basic());
  ASSERT_EQ(router.stack().size(), 1u);
  EXPECT_EQ(router.top().state.routePath, "/");

  router.go("/login?return=true");
  EXPECT_EQ(router.top().state.routePath, "/login");
  EXPECT_EQ(router.top().state.queryParameter("return"), "true");
  EXPECT_EQ(router.location(), "/login?return=true");

  // The trailing slash does not prevent the match with the /home route.
  router.go("/home/");
  EXPECT_EQ(router.top().state.routePath, "/home");

  router.go("/nowhere");
  EXPECT_FALSE(router.top().state.routePath);
  EXPECT_TRUE(router.top().state.error);
  EXPECT_EQ(router.top().state.matchedLocation, "/nowhere");

  // A link of another scheme never matches a route, whatever its path.
  router.go("other:///home");
  EXPECT_TRUE(router.top().state.error);
  EXPECT_EQ(router.top().state.matchedLocation, "");
}

TEST(Router, PushCompletesWithThePoppedResultAndGoLeavesPushersWithout) {
  Router router(basic());
  router.go("/home");
  auto answer = router.push("/login", std::any(7));
  EXPECT_TRUE(router.canPop());
  EXPECT_EQ(std::any_cast<int>(router.top().state.extra), 7);
  EXPECT_TRUE(router.pop(std::any(std::string("done"))));
  auto result = testing::await(answer);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::any_cast<std::string>(*result), "done");
  EXPECT_FALSE(router.canPop());
  EXPECT_FALSE(router.pop());

  auto dropped = router.push("/settings");
  // Going elsewhere removes the pushed page, so its future must still complete, only without a
  // value. If it stayed pending, the await below would throw at its time limit.
  router.go("/home");
  EXPECT_FALSE(testing::await(dropped).has_value());
  EXPECT_EQ(router.stack().size(), 1u);
}

TEST(Router, RedirectsChainWithinTheLimitAndFailOnLoopsOrTooMany) {
  // /a1 -> /a2 -> ... -> /aN -> /home
  auto chain = [](const RouterState& s) -> std::optional<std::string> {
    const auto& p = s.matchedLocation;
    // The /aN locations are no routes, so matchedLocation is the bare URI path: /a1?last=5 arrives
    // as "/a1" and gives n = 1. This check also keeps std::stoi away from /home, where the chain
    // ends.
    if (p.rfind("/a", 0) != 0) return std::nullopt;
    const int n = std::stoi(p.substr(2));
    const int last = std::stoi(s.queryParameter("last").value_or("0"));
    if (n >= last) return "/home";
    // The hook keeps no state of its own, so the end of the chain travels along in the query.
    return "/a" + std::to_string(n + 1) + "?last=" + std::to_string(last);
  };
  Router router(basic(chain));
  // With last=5, /a1 to /a4 each lead to the next one and /a5 leads to /home, which makes 4 + 1 =
  // 5 redirects. With last=6 the step to /home would be the sixth.
  router.go("/a1?last=5");  // five redirects
  EXPECT_EQ(router.top().state.routePath, "/home");
  router.go("/a1?last=6");  // six
  EXPECT_TRUE(router.top().state.error);
  EXPECT_NE(router.top().state.error->find("too many redirects"), std::string::npos);

  // The second redirect already returns to /login, well below the limit of 5, so the error must
  // name the loop and not the count.
  Router loop(basic([](const RouterState& s) -> std::optional<std::string> {
    if (s.matchedLocation == "/login") return "/settings";
    if (s.matchedLocation == "/settings") return "/login";
    return std::nullopt;
  }));
  loop.go("/login");
  ASSERT_TRUE(loop.top().state.error);
  EXPECT_NE(loop.top().state.error->find("redirect loop"), std::string::npos);

  Router throwing(basic([](const RouterState& s) -> std::optional<std::string> {
    if (s.matchedLocation == "/login") throw std::runtime_error("boom");
    return std::nullopt;
  }));
  throwing.go("/login");
  ASSERT_TRUE(throwing.top().state.error);
  EXPECT_NE(throwing.top().state.error->find("boom"), std::string::npos);
}

TEST(Router, RefreshReRunsTheRedirectOnceOnTheNextTurn) {
  auto trigger = std::make_shared<Trigger>();
  std::optional<std::string> pending;
  int calls = 0;
  auto options = basic([&](const RouterState& s) -> std::optional<std::string> {
    ++calls;
    // The exchange clears pending as it returns the target, so the hook redirects once and then
    // lets /settings stand.
    if (pending && s.matchedLocation != *pending) return std::exchange(pending, std::nullopt);
    return std::nullopt;
  });
  options.refreshListenable = trigger;
  Router router(std::move(options));
  router.go("/home");
  auto pushed = router.push("/login");
  int changes = 0;
  router.addListener([&] { ++changes; });

  pending = "/settings";
  const int before = calls;
  trigger->fire();
  trigger->fire();
  EXPECT_EQ(calls, before);  // nothing runs inside the notification
  drainLoop();
  EXPECT_EQ(router.location(), "/settings");
  EXPECT_EQ(router.stack().size(), 1u);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(testing::await(pushed).has_value());

  // Nothing pending: a refresh changes nothing.
  trigger->fire();
  drainLoop();
  EXPECT_EQ(changes, 1);
}

TEST(Router, ARefreshAfterTheRouterIsGoneDoesNothing) {
  auto trigger = std::make_shared<Trigger>();
  auto options = basic();
  options.refreshListenable = trigger;
  {
    Router router(std::move(options));
    // The refresh is requested while the router lives, but the router is destroyed at the end of
    // this block, before the loop gets to run it.
    trigger->fire();
  }
  EXPECT_FALSE(trigger->hasListeners());
  drainLoop();
}

}  // namespace
}  // namespace kelbo::toolkit
