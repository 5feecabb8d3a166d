/*
 * Runs AppLinksService with a real DeepLinkRouter and checks what the router has pending and what
 * was logged. Most tests feed links through a scripted source; the later ones use the plug-in
 * adapter over fake events, or no plug-in at all. Links travel through a stream, so the loop is
 * drained before results are read.
 */
#include "kelbo/presentation/router/app_links_service.h"

#include <gtest/gtest.h>

#include "kelbo/presentation/router/router_test_fixture.h"
#include "kelbo/toolkit/test_support.h"
#include "plugins/gtk/application_events.h"

namespace kelbo::app {
namespace {

using testing::RouterFixture;

// A source whose initial link can be set, left out or made to fail, and whose stream the test
// fills by hand.
class FakeLinkSource : public LinkSource {
 public:
  std::optional<std::string> initial;
  bool failInitial = false;
  toolkit::StreamController<std::string> controller;

  toolkit::Future<std::optional<std::string>> initialLink() override {
    if (failInitial) {
      return toolkit::Future<std::optional<std::string>>::fromError(
          std::make_exception_ptr(std::runtime_error("no channel")));
    }
    return toolkit::Future<std::optional<std::string>>::fromValue(initial);
  }
  toolkit::Stream<std::string> links() override { return controller.stream(); }
};

class AppLinks : public RouterFixture {
 protected:
  // The router is given "l.test" as its link host, so links to that host are recognised and those
  // to other hosts are not.
  std::shared_ptr<DeepLinkRouter> links = std::make_shared<DeepLinkRouter>(std::string("l.test"));
  std::shared_ptr<FakeLinkSource> source = std::make_shared<FakeLinkSource>();
};

TEST_F(AppLinks, TheInitialLinkIsHandledOnceEvenWhenItComesAgain) {
  source->initial = "kelbo://settings";
  AppLinksService service(links, source);
  toolkit::testing::await(service.init());
  // Consuming empties the pending destination, so the later checks can only see what newer links
  // have put there.
  EXPECT_EQ(links->consumePendingDestination(), MenuDestination::settings);
  EXPECT_TRUE(logged("AppLinks custom scheme: kelbo://settings"));

  source->controller.add("kelbo://settings");  // the start-up link, once more
  toolkit::drainLoop();
  EXPECT_FALSE(links->pendingDestination());
  source->controller.add("kelbo://settings");  // a real second link
  toolkit::drainLoop();
  EXPECT_EQ(links->consumePendingDestination(), MenuDestination::settings);
}

// Sends all forms in one go. The broken link and the stream error sit in the middle, so the last
// link also proves that neither ends the subscription.
TEST_F(AppLinks, LaterLinksOfEveryForm) {
  AppLinksService service(links, source);
  toolkit::testing::await(service.init());
  source->controller.add("https://l.test/p?deep_link_value=funnel");
  source->controller.add("https://elsewhere.test/q?deep_link_value=funnel");
  // The bracket opens an IPv6 host that is never closed, so the text cannot be parsed as a URI.
  source->controller.add("https://[broken");
  source->controller.addError(std::make_exception_ptr(std::runtime_error("pipe")));
  // Schemes do not depend on case, so this must be taken for the application's own scheme.
  source->controller.add("KELBO://multihop");
  toolkit::drainLoop();
  // The pending login comes from the l.test link alone: the other host carries the same value but
  // is refused.
  EXPECT_TRUE(links->consumePendingLogin());
  EXPECT_EQ(links->consumePendingDestination(), MenuDestination::multiHop);
  EXPECT_TRUE(logged("T4R-173: AppLinks universal link host=l.test path=/p"));
  EXPECT_TRUE(logged("T4R-173: AppLinks universal link host=elsewhere.test path=/q"));
  EXPECT_TRUE(logged("T4R-173: not a OneLink → ignored"));
  EXPECT_TRUE(logged("AppLinks stream error: pipe"));
  EXPECT_TRUE(loggedStartingWith("AppLinks: unreadable link ignored"));
}

// init() must complete normally although the source fails, and a link sent afterwards must still
// arrive.
TEST_F(AppLinks, AFailedInitialLinkStillListens) {
  source->failInitial = true;
  AppLinksService service(links, source);
  toolkit::testing::await(service.init());
  EXPECT_TRUE(logged("AppLinks getInitialLink failed: no channel"));
  source->controller.add("kelbo://login");
  toolkit::drainLoop();
  EXPECT_TRUE(links->hasPendingLogin());
}

// The GTK plug-in as the application sees it.
class FakeEvents : public plugins::ApplicationEvents {
 public:
  std::optional<std::string> initial;
  std::vector<std::pair<int, Listener>> listeners;
  int next = 1;

  std::optional<std::string> InitialLink() const override { return initial; }
  int Listen(Listener l) override {
    // Ids count up from 1 and are not reused, so Unlisten() removes exactly the listener that was
    // given that id.
    listeners.emplace_back(next, std::move(l));
    return next++;
  }
  void Unlisten(int id) override {
    std::erase_if(listeners, [id](const auto& p) { return p.first == id; });
  }
  // Calls the listeners at once, but what they add to the stream still needs a turn of the loop.
  void raise(const plugins::ApplicationEvent& e) {
    for (auto& [id, l] : listeners) l(e);
  }
};

TEST_F(AppLinks, PluginEventsBecomeLinks) {
  auto events = std::make_shared<FakeEvents>();
  events->initial = "kelbo://speedtest";
  {
    AppLinksService service(links, makeApplicationEventsLinkSource(events));
    toolkit::testing::await(service.init());
    EXPECT_EQ(links->consumePendingDestination(), MenuDestination::speedTest);
    // The single listener shows that subscribing to the stream registered with the plug-in, and
    // did so once.
    ASSERT_EQ(events->listeners.size(), 1u);

    // The plug-in hands the start-up link to its first listener too.
    events->raise({plugins::ApplicationEvent::Kind::kOpen, {"kelbo://speedtest"}});
    toolkit::drainLoop();
    EXPECT_FALSE(links->pendingDestination());

    // Only the third argument has a scheme; the option and the file name must not reach the
    // service.
    events->raise({plugins::ApplicationEvent::Kind::kCommandLine,
                   {"--verbose", "file.txt", "kelbo://settings"}});
    toolkit::drainLoop();
    EXPECT_EQ(links->consumePendingDestination(), MenuDestination::settings);
    // Two lines are expected, one for the start-up link and one for the settings link. The
    // repeated link is dropped before it is logged, and the two plain arguments never become
    // links.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("AppLinks") == 0; }),
              2);
  }
  // The service is gone by now; work still queued in the loop runs here, while the fixture exists.
  toolkit::drainLoop();
}

TEST_F(AppLinks, WithoutThePluginThereAreNoLinks) {
  // A null plug-in gives the source without links, here reached through the process-wide setting.
  setPlatformLinkSource(makeApplicationEventsLinkSource(nullptr));
  AppLinksService service(links, platformLinkSource());
  toolkit::testing::await(service.init());
  EXPECT_FALSE(links->hasPendingLogin());
  // That setting outlives the test, so it is cleared for the tests that follow.
  setPlatformLinkSource(nullptr);
}

}  // namespace
}  // namespace kelbo::app
