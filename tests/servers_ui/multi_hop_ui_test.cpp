// The Multi Hop tab in a real window, inside a home scope: the grid, the chain view, the main
// button's label for each state, and the top bar's actions.
#include <gtest/gtest.h>

#include "kelbo/core/config/config.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/data/services/services_test_support.h"
#include "kelbo/presentation/home/home_scope.h"
#include "kelbo/presentation/home/home_tabs.h"
#include "kelbo/presentation/multihop/multi_hop_screen.h"
#include "tests/servers_ui/ui_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using VS = VpnConnectionState;

VpnServer S(const char* iso) { return VpnServer::fromIso(iso); }

// Each test scripts `repo` and `prefs` first and then calls open(), because the cubits built there
// load from them. `home` and `screen_` always refer to the latest open().
class MultiHopUi : public uitesting::PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    // The tests expect six chips from these seven servers and tap them by position: index 1 is
    // Germany, index 3 Japan. Reordering the list breaks those taps.
    repo->servers = {S("US"), S("DE"), S("FR"), S("JP"), S("NL"), S("SE"), S("CH")};
    auto connectivity = std::make_shared<ConnectivityService>(
        std::make_shared<kelbo::app::testing::ScriptedKinds>(),
        [this] { return repo->lastState(); });
    killSwitch = std::make_shared<KillSwitchService>(
        prefs, repo, std::make_shared<NotificationService>(),
        std::make_shared<KillSwitchPlatform>(), connectivity, [] { return true; });
  }

  void TearDown() override {
    // The screen is a managed widget that belongs to its container, so the pointer is dropped and
    // not deleted.
    screen_ = nullptr;
    PageFixture::TearDown();
    if (home) toolkit::testing::await(home->close());
    home.reset();
    // The locator and the tab hooks are global. A factory registered by a test captures this
    // fixture, so it must not stay behind for the next one.
    getIt.reset();
    resetHomeTabsForTesting();
  }

  std::shared_ptr<MultiHopCubit> makeCubit() {
    return std::make_shared<MultiHopCubit>(repo, killSwitch, prefs,
                                           std::make_shared<AnalyticsService>());
  }

  // May be called several times in one test. The earlier home cubit is closed before a new one
  // replaces it, and the returned reference is to the newest screen.
  MultiHopScreen& open() {
    if (home) toolkit::testing::await(home->close());
    home =
        std::make_shared<HomeCubit>(repo, prefs, std::make_shared<AnalyticsService>(), net.ports());
    screen_ = Gtk::make_managed<MultiHopScreen>(makeCubit());
    auto* bg = Gtk::make_managed<AnimatedGradientBackground>(Assets::onboardingBg4, screen_);
    // A fixed phase keeps the moving background from changing the captures between runs.
    bg->freezeAt(0.3);
    place(screen_, bg);
    // The top bar depends on this scope: sharing goes through `home` and its scripted ports,
    // settings through `router`.
    provideHomeScope(*root_, home, router);
    settle(100);
    return *screen_;
  }

  MultiHopCubit& cubit() { return screen_->cubit(); }

  testing::ScriptedNetwork net;
  std::shared_ptr<KillSwitchService> killSwitch;
  std::shared_ptr<HomeCubit> home;
  // Starts at /home, so arriving at /settings shows that a tap navigated.
  std::shared_ptr<toolkit::Router> router = [] {
    toolkit::Router::Options o;
    o.paths = {"/home", "/settings"};
    o.initialLocation = "/home";
    return std::make_shared<toolkit::Router>(std::move(o));
  }();
  MultiHopScreen* screen_ = nullptr;
};

TEST_F(MultiHopUi, BuildingAChainFromTheGrid) {
  MultiHopScreen& s = open();
  ASSERT_EQ(s.chips().size(), 6u);
  EXPECT_FALSE(s.gridShowsSpinner());
  EXPECT_EQ(s.hopLabel(0).get_text(), l10n->multiHopFirstHop());
  EXPECT_EQ(s.hopLabel(1).get_text(), l10n->multiHopSecondHop());
  EXPECT_EQ(s.mainLabel().get_text(), l10n->homeConnectButton());
  EXPECT_FALSE(s.mainButton().enabled());
  EXPECT_TRUE(capture("multihop_empty"));

  tap(*s.chips()[1]);
  settle(60);
  EXPECT_EQ(s.hopLabel(0).get_text(), "Germany");
  ASSERT_NE(s.removeButton(0), nullptr);
  // A hop that is not filled has no remove button, hence the null.
  EXPECT_EQ(s.removeButton(1), nullptr);
  tap(*s.chips()[3]);
  // A longer wait than for the first tap, since completing the chain also scrolls the page and the
  // final position is compared below.
  settle(500);
  EXPECT_EQ(s.hopLabel(1).get_text(), "Japan");
  EXPECT_TRUE(s.mainButton().enabled());
  // The buttons came into view.
  auto adj = s.page().scroller().get_vadjustment();
  // This is the furthest the page can scroll: with an upper bound of 900 and a page size of 600
  // the value must be 300.
  EXPECT_DOUBLE_EQ(adj->get_value(), adj->get_upper() - adj->get_page_size());
  EXPECT_TRUE(capture("multihop_chain"));

  // The first hop's close button moves the second hop up.
  tap(*s.removeButton(0));
  settle(60);
  EXPECT_EQ(s.hopLabel(0).get_text(), "Japan");
  EXPECT_EQ(s.hopLabel(1).get_text(), l10n->multiHopSecondHop());

  tap(s.shuffleButton());
  settle(60);
  // Which countries shuffle picks is left open; only a complete chain is required.
  EXPECT_TRUE(cubit().state().isComplete());
  tap(s.mainButton());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !repo->calls.empty(); }, 5s));
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // call depends on what shuffle picked.
  EXPECT_EQ(repo->calls.front().rfind("connectChain ", 0), 0u);
}

TEST_F(MultiHopUi, ChipsWithoutAPairAreDimmedAndDead) {
  // Each pair is ordered, first hop then second: DE to US and NL to FR. With nothing picked, only
  // DE and NL can start a chain.
  repo->noChains = {VpnChain{S("DE"), S("US")}, VpnChain{S("NL"), S("FR")}};
  MultiHopScreen& s = open();
  // Only paired countries: US, DE, FR, NL.
  ASSERT_EQ(s.chips().size(), 4u);
  std::vector<bool> enabled;
  for (auto* chip : s.chips()) enabled.push_back(chip->enabled());
  EXPECT_EQ(enabled, (std::vector<bool>{false, true, false, true}));
  tap(*s.chips()[1]);
  settle(60);
  enabled.clear();
  for (auto* chip : s.chips()) enabled.push_back(chip->enabled());
  // After DE only US can follow. DE itself stays enabled, while NL goes dead although it could
  // start a chain of its own.
  EXPECT_EQ(enabled, (std::vector<bool>{true, true, false, false}));
  EXPECT_TRUE(capture("multihop_pairs"));
}

TEST_F(MultiHopUi, TheMainButtonFollowsTheTunnel) {
  struct Case {
    const char* what;
    VS status;
    std::vector<const char*> chain;
    // When true, the chosen chain is also stored as the dialled one, which separates "this chain"
    // from "another chain" while connected.
    bool dialled;
    std::string label;
    bool enabled;
  };
  // When idle, the chain's length decides: one country leaves the button disabled, two enable it,
  // and an error counts as idle. While connecting or connected the button is enabled whatever the
  // chain.
  const Case cases[] = {
      {"idle, chain incomplete", VS::disconnected, {"DE"}, false, l10n->homeConnectButton(), false},
      {"idle, chain complete", VS::error, {"DE", "JP"}, false, l10n->homeConnectButton(), true},
      {"connecting", VS::connecting, {}, false, l10n->homeStatusConnecting(), true},
      {"connected, fewer than two",
       VS::connected,
       {"DE"},
       false,
       l10n->homeDisconnectButton(),
       true},
      {"connected, this chain",
       VS::connected,
       {"DE", "JP"},
       true,
       l10n->homeDisconnectButton(),
       true},
      {"connected, another chain",
       VS::connected,
       {"DE", "JP"},
       false,
       l10n->multiHopSwitchButton(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> keys;
    for (const char* iso : c.chain) keys.push_back(S(iso).key());
    // Preferences and state must be set before open(), whose new cubit starts from them.
    toolkit::testing::await(prefs->setMultiHopChain(keys));
    // An empty list clears what an earlier row stored.
    toolkit::testing::await(
        prefs->setMultiHopDialledChain(c.dialled ? keys : std::vector<std::string>{}));
    // JP is the last hop of the dialled chain. Nothing resets the selection, so the last row still
    // has JP selected and differs from the one before only in its dialled chain.
    if (c.dialled) toolkit::testing::await(prefs->setSelectedServer(S("JP").id()));
    repo->last = c.status;
    MultiHopScreen& s = open();
    EXPECT_EQ(s.mainLabel().get_text(), c.label);
    EXPECT_EQ(s.mainButton().enabled(), c.enabled);
  }
  // A published state reaches the button.
  repo->publish(VS::disconnected);
  settle(60);
  // The page is still the last row's, where the label offered a switch, so the new text comes from
  // the published state.
  EXPECT_EQ(screen_->mainLabel().get_text(), l10n->homeConnectButton());
}

TEST_F(MultiHopUi, NoServersYetShowsASpinnerInTheGrid) {
  repo->fetchError = std::make_exception_ptr(std::runtime_error("no VPN2 catalog: empty"));
  MultiHopScreen& s = open();
  EXPECT_TRUE(s.gridShowsSpinner());
  EXPECT_TRUE(s.chips().empty());
  EXPECT_TRUE(logHas("Multi Hop load failed: no VPN2 catalog: empty"));
  tap(s.shuffleButton());
  settle(60);
  // With no servers to choose from, shuffle must leave the chain empty.
  EXPECT_TRUE(cubit().state().chain.empty());
}

TEST_F(MultiHopUi, TopBarSharesThroughTheHomeHolderAndOpensSettings) {
  MultiHopScreen& s = open();
  tap(s.topBar().shareButton());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !net.shared.empty(); }, 5s));
  EXPECT_EQ(net.shared.front(), l10n->homeShareMessage(Config::websiteBase()));
  tap(s.topBar().settingsButton());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return router->location() == "/settings"; }, 5s));
}

TEST_F(MultiHopUi, TheHomeScreensTabHookBuildsTheTabFromTheLocator) {
  getIt.registerFactory<MultiHopCubit>([this] { return makeCubit(); });
  registerMultiHopTab();
  ASSERT_TRUE(hasHomeTab(HomeTab::multiHop));
  // open() is not used here, so `screen_` stays null and cubit() must not be called.
  Gtk::Widget* tab = buildHomeTab(HomeTab::multiHop);
  auto* page = dynamic_cast<MultiHopScreen*>(tab);
  ASSERT_NE(page, nullptr);
  place(tab);
  EXPECT_EQ(page->chips().size(), 6u);
}

}  // namespace
}  // namespace kelbo::app
