/*
 * Exercises DeepLinkRouter without a router, checking its pending state, notifications, stored id
 * and log lines directly. With no redirect to consume anything, a request stays until the test
 * takes it. Tests that look at the preferences call registerServices first, and one leaves that
 * out to cover a link that arrives early.
 */
#include "kelbo/presentation/router/deep_link_router.h"

#include <gtest/gtest.h>

#include "kelbo/presentation/router/router_test_fixture.h"

namespace kelbo::app {
namespace {

using testing::RouterFixture;

class DeepLinks : public RouterFixture {
 protected:
  // The text must parse, because the result is dereferenced unchecked.
  toolkit::Uri uri(const std::string& text) { return *toolkit::Uri::parse(text); }
  // A fixed host keeps these tests independent of the build setting.
  DeepLinkRouter links{std::string("links.test")};
};

TEST_F(DeepLinks, SchemeLinksNameADestinationOrOpenLogin) {
  struct Case {
    const char* link;
    std::optional<MenuDestination> destination;
    bool login;
  };
  const Case cases[] = {
      {"kelbo://settings", MenuDestination::settings, false},
      {"kelbo://Speed_Test", MenuDestination::speedTest, false},
      {"kelbo://speedtest", MenuDestination::speedTest, false},
      {"KELBO:///multi_hop/", MenuDestination::multiHop, false},
      {"kelbo://multihop", MenuDestination::multiHop, false},
      {"kelbo://login", std::nullopt, true},
      {"kelbo://billing", std::nullopt, true},
      {"kelbo:", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // A new instance for each row keeps an earlier row's request and notification count out of the
    // next.
    DeepLinkRouter fresh(std::string("links.test"));
    int notified = 0;
    fresh.addListener([&] { ++notified; });
    EXPECT_TRUE(fresh.requestUri(uri(c.link)));
    EXPECT_EQ(fresh.pendingDestination(), c.destination);
    EXPECT_EQ(fresh.hasPendingLogin(), c.login);
    // Each link notifies exactly once, including those that fall back to login.
    EXPECT_EQ(notified, 1);
  }
  EXPECT_TRUE(logged("DeepLinkRouter: \"billing\" is not a destination → Login"));
  EXPECT_TRUE(logged("DeepLinkRouter: speedTest requested"));
  // A web link is refused even on the attribution host: requestUri looks at the scheme alone and
  // leaves the state untouched.
  EXPECT_FALSE(links.requestUri(uri("https://links.test/settings")));
  EXPECT_FALSE(links.pendingDestination());
}

TEST_F(DeepLinks, ALaterDestinationReplacesAnEarlierOneAndConsumingClears) {
  links.requestDestination(MenuDestination::settings);
  links.requestDestination(MenuDestination::speedTest);
  // Only the later request comes out, and the second call shows that the slot was emptied.
  EXPECT_EQ(links.consumePendingDestination(), MenuDestination::speedTest);
  EXPECT_EQ(links.consumePendingDestination(), std::nullopt);
  links.requestOpenLogin();
  EXPECT_TRUE(links.consumePendingLogin());
  EXPECT_FALSE(links.consumePendingLogin());
}

TEST_F(DeepLinks, AttributionLinks) {
  registerServices();
  // Refused for its host, and the next link for its scheme, although both carry the funnel value.
  EXPECT_FALSE(links.requestOneLink(uri("https://other.test/x?deep_link_value=funnel")));
  EXPECT_FALSE(links.requestOneLink(uri("ftp://links.test/x?deep_link_value=funnel")));
  EXPECT_FALSE(links.hasPendingLogin());

  // The host matches whatever its case. The call returns true because the link was recognised,
  // though it requests nothing.
  EXPECT_TRUE(links.requestOneLink(uri("https://LINKS.test/x?deep_link_value=other")));
  EXPECT_FALSE(links.hasPendingLogin());
  EXPECT_TRUE(logged("DeepLinkRouter: OneLink path=/x sub1=absent value=other"));
  EXPECT_TRUE(
      logged("DeepLinkRouter: OneLink carried neither sub1 nor the funnel value → ignored"));

  EXPECT_TRUE(links.requestOneLink(uri("http://links.test/?deep_link_value=funnel")));
  // Consumed here so that the login flag checked further down can only come from the sub1 link.
  EXPECT_TRUE(links.consumePendingLogin());
  EXPECT_FALSE(links.pendingAutoLoginUserId());

  // The id is kept in memory and in the preferences, and it is never written to the log.
  EXPECT_TRUE(links.requestOneLink(uri("https://links.test/a?deep_link_sub1=user-42")));
  EXPECT_EQ(links.pendingAutoLoginUserId(), "user-42");
  EXPECT_TRUE(links.hasPendingLogin());
  EXPECT_EQ(prefs()->pendingAutoLoginUserId(), "user-42");
  EXPECT_TRUE(logged("DeepLinkRouter: OneLink path=/a sub1=present value=none"));
  // Searches every captured line, so a new log message that included the id would fail here as
  // well.
  for (const auto& l : lines) EXPECT_EQ(l.find("user-42"), std::string::npos) << l;

  EXPECT_EQ(links.consumeAutoLoginUserId(), "user-42");
  // Consuming through the router empties the preferences too, leaving nothing to restore.
  EXPECT_EQ(prefs()->pendingAutoLoginUserId(), std::nullopt);
  EXPECT_EQ(links.consumeAutoLoginUserId(), std::nullopt);
}

TEST_F(DeepLinks, OutsideTextCannotForgeLogLines) {
  // This link carries its line break percent-encoded and the next one carries it raw; neither may
  // split a log line.
  links.requestUri(uri("kelbo://x%0aforged"));
  links.requestUri(*toolkit::Uri::parse("kelbo:a\nFAKE LINE"));
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

TEST_F(DeepLinks, AnAutoLoginBeforeTheServicesStaysInMemoryOnly) {
  // registerServices was not called, so there are no preferences to write to and the id lives in
  // this object alone.
  links.requestAutoLogin("early");
  EXPECT_TRUE(logged(
      "DeepLinkRouter: too early for the durability write — in-memory latch only for this launch"));
  EXPECT_EQ(links.pendingAutoLoginUserId(), "early");
  EXPECT_TRUE(links.hasPendingLogin());
}

TEST_F(DeepLinks, AnUnusedAutoLoginIdSurvivesARestart) {
  registerServices();
  links.requestAutoLogin("u1");
  // A new process: a new router over the same preferences.
  DeepLinkRouter next(std::string("links.test"));
  int notified = 0;
  next.addListener([&] { ++notified; });
  // The new instance has an empty memory, so the id can only come from the preferences. Restoring
  // it raises the login request as well.
  next.seedFromPreferences();
  EXPECT_EQ(next.pendingAutoLoginUserId(), "u1");
  EXPECT_TRUE(next.hasPendingLogin());
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(logged("DeepLinkRouter: auto-login id restored from a previous process"));

  // An id already pending in memory wins; nothing is pending after it was used.
  next.seedFromPreferences();
  // The second seeding returned early, so the count has not moved.
  EXPECT_EQ(notified, 1);
  // Also clears the stored id, which is why the third instance finds nothing to restore.
  next.consumeAutoLoginUserId();
  DeepLinkRouter third(std::string("links.test"));
  third.seedFromPreferences();
  EXPECT_FALSE(third.hasPendingLogin());
}

}  // namespace
}  // namespace kelbo::app
