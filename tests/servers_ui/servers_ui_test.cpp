// The server list page in a real window: what the list shows for each state, the search, the
// voice button's alert, and what a tap hands back to the page below.
#include <gtest/gtest.h>

#include <any>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/services/speech_service.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/servers/servers_screen.h"
#include "tests/servers_ui/ui_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using Body = ServersScreen::Body;

// Keeps the cards' order, so comparing the result checks the sorting as well as the content. For
// the countries used here the key is the ISO code.
std::vector<std::string> keysOf(const std::vector<CountryCard*>& cards) {
  std::vector<std::string> out;
  for (const auto* c : cards) out.push_back(c->group().key());
  return out;
}

// open() pushes the route and keeps its future in `result_`; a tap that closes the page completes
// that future, and returned() reads it. Tests that build the page themselves leave `screen_` null
// and cannot use type().
class ServersUi : public uitesting::PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    // The order is neither by name nor by code, so a sorted list is the page's own doing.
    repo->servers = {VpnServer::fromIso("US"), VpnServer::fromIso("DE"), VpnServer::fromIso("SE"),
                     VpnServer::fromIso("FR"), VpnServer::fromIso("JP")};
  }

  void TearDown() override {
    screen_ = nullptr;
    PageFixture::TearDown();
    // The locator is global, and a factory registered by a test captures this fixture, so it must
    // go with it.
    getIt.reset();
  }

  // Opens the list the way the home screen does: pushed above home, with its arguments.
  ServersScreen& open(ServersRouteArgs args = {}) {
    // The router only tracks the route here and the page is built by hand, so both get the same
    // arguments. The last test covers building it through the registry.
    result_ = router->push(std::string(AppRoutes::servers), args);
    cubit_ = std::make_shared<ServersCubit>(repo);
    screen_ =
        Gtk::make_managed<ServersScreen>(router, args, cubit_, std::make_shared<SpeechService>());
    place(screen_);
    // Stops the animation at a fixed phase so that captures do not vary between runs.
    screen_->freezeAt(0.3);
    return *screen_;
  }

  void type(const std::string& text) {
    // Replaces the whole query at once; the wait lets the page react before the test looks.
    screen_->searchField().entry().set_text(text);
    settle(60);
  }

  // The route's result once it has been closed: none for "closed without a server".
  std::optional<VpnServer> returned() {
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return result_.isDone(); }, 5s));
    const auto& r = result_.get();
    // A route may close with no result or with an empty one; both mean that no server was picked.
    if (!r || !r->has_value()) return std::nullopt;
    // any_cast throws when the route hands back another type, which fails the test.
    return std::any_cast<VpnServer>(*r);
  }

  std::shared_ptr<toolkit::Router> router = [] {
    toolkit::Router::Options o;
    o.paths = {"/home", "/servers"};
    o.initialLocation = "/home";
    return std::make_shared<toolkit::Router>(std::move(o));
  }();
  toolkit::Future<toolkit::Router::Result> result_;
  std::shared_ptr<ServersCubit> cubit_;
  ServersScreen* screen_ = nullptr;
};

TEST_F(ServersUi, ShowsEveryCountrySortedWithTheCurrentOneOutlined) {
  ServersScreen& s =
      open({.active = false, .connected = false, .server = VpnServer::fromIso("FR")});
  ASSERT_EQ(s.body(), Body::list);
  // Sorted by name and not by code: France comes before Germany although DE sorts before FR.
  EXPECT_EQ(keysOf(s.visibleCards()), (std::vector<std::string>{"FR", "DE", "JP", "SE", "US"}));
  EXPECT_TRUE(s.cardFor("FR")->outlined());
  EXPECT_FALSE(s.cardFor("DE")->outlined());
  // No country here has more than one server, hence the zero.
  EXPECT_TRUE(logHas("Servers grouped: 5 countries; multi-city=0"));
  EXPECT_TRUE(capture("servers_list"));
}

TEST_F(ServersUi, ACachedListIsThereBeforeTheFirstFrame) {
  // The cache must be filled before the cubit is made. open() is not used because it places the
  // page in the window straight away.
  repo->cached = repo->servers;
  result_ = router->push(std::string(AppRoutes::servers));
  cubit_ = std::make_shared<ServersCubit>(repo);
  auto* s = Gtk::make_managed<ServersScreen>(router, ServersRouteArgs{}, cubit_,
                                             std::make_shared<SpeechService>());
  s->set_visible(true);
  // Checked before place(), with no main loop run in between, so the cached list has to be there
  // from construction.
  EXPECT_EQ(s->body(), Body::list);
  EXPECT_EQ(repo->fetches, 0);
  place(s);
  EXPECT_FALSE(logHas("Servers grouped"));
}

TEST_F(ServersUi, SearchNarrowsByNameAndOffersToClearAMiss) {
  ServersScreen& s = open();
  // Spaces around the query and its case do not matter: this finds Germany.
  type("  GER  ");
  EXPECT_EQ(keysOf(s.visibleCards()), std::vector<std::string>{"DE"});
  type("DE");
  // "de" occurs in Sweden but not in Germany, so a match on country codes would show up here as
  // DE.
  EXPECT_EQ(keysOf(s.visibleCards()), std::vector<std::string>{"SE"}) << "names only, not codes";
  type("  atlantis ");
  ASSERT_EQ(s.body(), Body::noResults);
  // The message quotes the trimmed query, without the spaces typed above.
  EXPECT_EQ(s.noResultsLabel().get_text(), l10n->serversNoResults("atlantis"));
  EXPECT_TRUE(capture("servers_no_results"));
  tap(s.clearSearchButton());
  settle(60);
  EXPECT_EQ(s.searchField().entry().get_text(), "");
  EXPECT_EQ(s.body(), Body::list);
  EXPECT_EQ(s.visibleCards().size(), 5u);
  // Clearing must not leave the keyboard focus in the field.
  EXPECT_FALSE(s.searchField().entry().has_focus());
}

TEST_F(ServersUi, AFailedLoadOffersARetryUnlessAQueryIsTyped) {
  repo->fetchError = std::make_exception_ptr(std::runtime_error("no VPN2 catalog: empty"));
  ServersScreen& s = open();
  ASSERT_EQ(s.body(), Body::loadFailed);
  EXPECT_TRUE(logHas("Servers load failed: no VPN2 catalog: empty"));
  EXPECT_TRUE(capture("servers_load_failed"));
  type("ger");
  // A typed query takes precedence over the failure, and emptying it brings the failure and its
  // retry button back.
  EXPECT_EQ(s.body(), Body::noResults);
  type("");
  EXPECT_EQ(s.body(), Body::loadFailed);
  // From here on a fetch succeeds. The retry finishes in the main loop, so the test waits for the
  // list.
  repo->fetchError = nullptr;
  tap(s.retryButton());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.body() == Body::list; }, 5s));
  EXPECT_EQ(s.visibleCards().size(), 5u);
}

TEST_F(ServersUi, AnEmptyCatalogSaysSo) {
  repo->servers.clear();
  ServersScreen& s = open();
  // A fetch that succeeds with no servers has its own body, apart from a failed load.
  EXPECT_EQ(s.body(), Body::empty);
  EXPECT_EQ(s.emptyLabel().get_text(), l10n->serversEmpty());
}

TEST_F(ServersUi, WhatATapOnACountryHandsBack) {
  struct Case {
    const char* what;
    bool active;
    const char* current;  // none: opened without a server
    const char* tapped;
    const char* result;  // none: closed without a server
    const char* line;
  };
  // Tapping the current server returns nothing while a connection is active, since there is
  // nothing to change, but returns it when disconnected so that Home can connect. Another server
  // is returned in either state.
  const Case cases[] = {
      {"current while connecting", true, "FR", "FR", nullptr,
       "T4R-91: tapped current server France (key=vpn2|2018002, connected=false) — already "
       "active, closing list, no reconnect"},
      {"current while disconnected", false, "FR", "FR", "FR",
       "T4R-183: tapped current server France (key=vpn2|2018002) while disconnected — returning "
       "to Home to connect"},
      {"another while connecting", true, "FR", "DE", "DE",
       "T4R-91: picked new server Germany (key=vpn2|2017477) — returning to Home to connect"},
      {"another with nothing selected", false, nullptr, "DE", "DE",
       "T4R-91: picked new server Germany"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `connected` stays false in all rows, so no tap asks for confirmation. The connected case has
    // its own test below.
    ServersRouteArgs args;
    args.active = c.active;
    if (c.current) args.server = VpnServer::fromIso(c.current);
    ServersScreen& s = open(args);
    tap(s.cardFor(c.tapped)->header());
    // Waits until this row's route has closed, so the next row's open() starts from home again.
    const std::optional<VpnServer> got = returned();
    // An assertion and not an expectation, because `got` is dereferenced below.
    ASSERT_EQ(got.has_value(), c.result != nullptr);
    if (c.result) {
      EXPECT_EQ(got->countryCode(), c.result);
    }
    EXPECT_EQ(openAppAlertCard(), nullptr) << "no confirmation";
    EXPECT_TRUE(logHas(c.line));
  }
}

TEST_F(ServersUi, ASwitchAwayFromAConnectedServerAsksFirst) {
  const VpnServer fr = VpnServer::fromIso("FR");
  ServersScreen& s = open({.active = true, .connected = true, .server = fr});
  tap(s.cardFor("JP")->header());
  ASSERT_TRUE(toolkit::runLoopUntil([] { return openAppAlertCard() != nullptr; }, 5s));
  // Gives the card time to finish appearing before it is captured.
  settle(300);
  EXPECT_TRUE(capture("servers_switch_dialog"));
  // Cancel: the list stays and nothing was picked.
  ASSERT_NE(openAppAlertCard()->secondaryButton(), nullptr);
  tap(*openAppAlertCard()->secondaryButton());
  ASSERT_TRUE(toolkit::runLoopUntil([] { return openAppAlertCard() == nullptr; }, 5s));
  settle(100);
  // Cancelling closes only the alert: the route is still open and its future unfinished.
  EXPECT_FALSE(result_.isDone());
  EXPECT_FALSE(logHas("picked new server"));

  // The same tap must ask again, since the cancelled attempt left nothing picked.
  tap(s.cardFor("JP")->header());
  ASSERT_TRUE(toolkit::runLoopUntil([] { return openAppAlertCard() != nullptr; }, 5s));
  tap(openAppAlertCard()->primaryButton());
  // Comparing the optional with a server also fails when none came back.
  EXPECT_EQ(returned(), VpnServer::fromIso("JP"));
  EXPECT_TRUE(logHas("T4R-91: picked new server Japan"));
}

TEST_F(ServersUi, BackClosesWithoutAServer) {
  ServersScreen& s = open();
  tap(s.header().backButton());
  EXPECT_EQ(returned(), std::nullopt);
  // Checked after returned(), which waits for the route to close.
  EXPECT_EQ(router->location(), "/home");
  EXPECT_TRUE(logHas("T4R-91: server list dismissed via back — no server returned, no reconnect"));
}

TEST_F(ServersUi, EveryVoiceAttemptEndsInOneErrorAlert) {
  ServersScreen& s = open();
  // The second round shows that a failed attempt leaves the microphone button usable.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    tap(s.searchField().mic());
    ASSERT_TRUE(toolkit::runLoopUntil([] { return openAppAlertCard() != nullptr; }, 5s));
    EXPECT_FALSE(s.listening());
    EXPECT_FALSE(s.searchField().waves().listening());
    if (attempt == 0) {
      settle(300);
      EXPECT_TRUE(capture("servers_voice_error"));
    }
    // Without this the next round's wait would be met at once by the old card.
    closeOpenAlert();
  }
}

TEST_F(ServersUi, VoiceWavesRunOnlyWhileListening) {
  ServersScreen& s = open();
  VoiceWaves& w = s.searchField().waves();
  // Switches the waves directly, with no speech service involved.
  w.setListening(true);
  settle(200);
  EXPECT_TRUE(w.animation().isAnimating());
  EXPECT_GT(w.animation().value(), 0);
  w.setListening(false);
  // There is no wait after setListening(false), so the animation must stop within the call.
  EXPECT_FALSE(w.animation().isAnimating());
}

TEST_F(ServersUi, ACountryWithSeveralServersExpandsIntoRows) {
  const VpnServer berlin(7, "Berlin", "DE");
  const VpnServer frankfurt(8, "", "DE");
  // Three servers share DE and form one card that expands; SE keeps a single server.
  repo->servers = {VpnServer::fromIso("DE"), berlin, frankfurt, VpnServer::fromIso("SE")};
  ServersScreen& s = open({.active = false, .connected = false, .server = berlin});
  CountryCard* de = s.cardFor("DE");
  ASSERT_NE(de, nullptr);
  EXPECT_TRUE(de->outlined()) << "collapsed, with the current server inside";
  EXPECT_TRUE(de->rows().empty());
  tap(de->header());
  settle(300);
  EXPECT_EQ(cubit_->state().expandedKey, "DE");
  ASSERT_EQ(de->rows().size(), 3u);
  // The outline marks the card only while it is collapsed.
  EXPECT_FALSE(de->outlined());
  EXPECT_DOUBLE_EQ(de->arrowTurn(), 0.5);
  EXPECT_FALSE(result_.isDone()) << "expanding picks nothing";
  EXPECT_TRUE(capture("servers_expanded"));
  // The query leaves the expansion alone.
  type("germ");
  // Uses the same `de` pointer as before the query, so filtering must keep the card of a matching
  // country and not rebuild it.
  EXPECT_EQ(de->rows().size(), 3u);
  // Rows follow the repository's order, so index 2 is the server with id 8 and no name.
  tap(*de->rows()[2]);
  EXPECT_EQ(returned(), frankfurt);
}

TEST_F(ServersUi, TheRouteBuildsThePageFromTheLocator) {
  // The cubit is made anew on each request, while the speech service is created on first use and
  // then shared.
  getIt.registerFactory<ServersCubit>([this] { return std::make_shared<ServersCubit>(repo); });
  getIt.registerLazySingleton<SpeechService>([] { return std::make_shared<SpeechService>(); });
  registerServersScreen();
  // resolve() yields the state for the path without pushing it, so no route is left open.
  toolkit::RouterState state =
      router->resolve(std::string(AppRoutes::servers),
                      ServersRouteArgs{.active = true, .connected = true, .server = std::nullopt});
  Gtk::Widget* page = buildScreen({router, state});
  ASSERT_NE(dynamic_cast<ServersScreen*>(page), nullptr);
  place(page);
  EXPECT_EQ(dynamic_cast<ServersScreen*>(page)->body(), Body::list);
  // The screen registry is global, and TearDown resets only the locator.
  resetScreensForTesting();
}

}  // namespace
}  // namespace kelbo::app
