/*
 * Checks the registry without a display, with a fake route standing in for the alert's page. The
 * helper open() takes a ticket and attaches the route as showing an alert would; the tests then
 * end it through closeTagged() or routeEnded() and look at the registry's record and at how the
 * route was ended.
 */
#include "kelbo/presentation/widgets/alert_registry.h"

#include <gtest/gtest.h>

namespace kelbo::app {
namespace {

// A route in a navigation stack, recording how it was ended.
class FakeRoute : public AlertRoute {
 public:
  FakeRoute(AlertRegistry& registry, AlertRegistry::Ticket ticket)
      : registry_(registry), ticket_(ticket) {}
  bool isActive() const override { return active; }
  bool hasNavigator() const override { return navigator; }
  bool isTopmost() const override { return topmost; }
  void pop() override { end("pop"); }
  void removeFromStack() override { end("remove"); }

  bool active = true;
  bool navigator = true;
  bool topmost = true;
  std::string endedBy;

 private:
  // Reports back to the registry, which does not clear its own record when it ends a route;
  // without this call isOpen() would stay true after closeTagged().
  void end(const char* how) {
    endedBy = how;
    active = false;
    registry_.routeEnded(ticket_);
  }
  AlertRegistry& registry_;
  AlertRegistry::Ticket ticket_;
};

// Keeps the route alive for the test: the registry holds it weakly and could not close it once the
// last owner is gone.
struct Opened {
  AlertRegistry::Ticket ticket;
  std::shared_ptr<FakeRoute> route;
};

Opened open(AlertRegistry& r, std::optional<std::string> tag) {
  auto ticket = r.tryOpen(std::move(tag));
  EXPECT_TRUE(ticket.has_value());
  auto route = std::make_shared<FakeRoute>(r, *ticket);
  r.attachRoute(*ticket, route);
  return {*ticket, route};
}

TEST(AlertRegistry, SecondRequestIsRefusedWhileOneIsOpen) {
  AlertRegistry r;
  auto first = open(r, "a");
  EXPECT_FALSE(r.tryOpen("b").has_value());
  EXPECT_FALSE(r.tryOpen(std::nullopt).has_value());
  // The refused request changed nothing.
  EXPECT_TRUE(r.isOpen());
  EXPECT_EQ(r.tag(), "a");
  r.routeEnded(first.ticket);
  EXPECT_FALSE(r.isOpen());
  EXPECT_FALSE(r.tag().has_value());
  // The route object still lives in first; hasRoute() is false because the registry dropped its
  // pointer.
  EXPECT_FALSE(r.hasRoute());
  EXPECT_TRUE(r.tryOpen(std::nullopt).has_value());
}

TEST(AlertRegistry, CloseActsOnlyOnTheConnectionErrorTag) {
  struct Case {
    std::optional<std::string> tag;
    bool closes;
  } cases[] = {{std::string(kHomeConnectionErrorTag), true},
               {std::string("home.update"), false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    // A fresh registry per case, as the two refused closes leave theirs open.
    AlertRegistry r;
    auto o = open(r, c.tag);
    EXPECT_EQ(r.closeTagged(), c.closes) << c.tag.value_or("none");
    EXPECT_EQ(r.isOpen(), !c.closes);
    EXPECT_EQ(o.route->endedBy, c.closes ? "pop" : "");
  }
}

TEST(AlertRegistry, CloseRemovesAnAlertThatIsNotTopmost) {
  AlertRegistry r;
  auto o = open(r, std::string(kHomeConnectionErrorTag));
  o.route->topmost = false;  // a sheet was pushed above it
  EXPECT_TRUE(r.closeTagged());
  EXPECT_EQ(o.route->endedBy, "remove");
  EXPECT_FALSE(r.isOpen());
  // A later alert opens normally.
  EXPECT_TRUE(r.tryOpen(std::nullopt).has_value());
}

TEST(AlertRegistry, CloseAnswersFalseWhenItCannotAct) {
  AlertRegistry none;
  EXPECT_FALSE(none.closeTagged());

  // Open but its page is not built yet: no route to end.
  AlertRegistry early;
  ASSERT_TRUE(early.tryOpen(std::string(kHomeConnectionErrorTag)).has_value());
  EXPECT_FALSE(early.closeTagged());
  EXPECT_TRUE(early.isOpen());

  AlertRegistry inactive;
  auto a = open(inactive, std::string(kHomeConnectionErrorTag));
  // Set directly rather than through pop(), so the registry is not told and still counts the alert
  // as open.
  a.route->active = false;
  EXPECT_FALSE(inactive.closeTagged());
  EXPECT_TRUE(inactive.isOpen());

  AlertRegistry orphan;
  auto b = open(orphan, std::string(kHomeConnectionErrorTag));
  // The route stays active here, so the call gets as far as the navigator check.
  b.route->navigator = false;
  EXPECT_FALSE(orphan.closeTagged());
  EXPECT_TRUE(orphan.isOpen());
}

TEST(AlertRegistry, AStaleEndDoesNotCloseTheNextAlert) {
  AlertRegistry r;
  auto first = open(r, std::nullopt);
  r.routeEnded(first.ticket);
  // The first alert had ticket 1 and this one gets 2, so the late end with 1 no longer matches.
  auto second = open(r, std::nullopt);
  r.routeEnded(first.ticket);  // the first alert's view going away late
  EXPECT_TRUE(r.isOpen());
  r.routeEnded(second.ticket);
  EXPECT_FALSE(r.isOpen());
}

}  // namespace
}  // namespace kelbo::app
