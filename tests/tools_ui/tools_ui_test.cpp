// The Tools tab, the public-IP screen and the speed test in a real window under a private X
// server: what a person sees and what a tap does, with the real holders, data source and
// service talking to loopback stand-ins of the public endpoints, and screenshots written to
// the build tree's artefacts folder.
#include <gtest/gtest.h>

#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/data/network_tools/tools_server.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/presentation/geoip/geo_ip_screen.h"
#include "kelbo/presentation/home/home_scope.h"
#include "kelbo/presentation/home/home_screen.h"
#include "kelbo/presentation/home/home_tabs.h"
#include "kelbo/presentation/home/home_test_fixture.h"
#include "kelbo/presentation/router/router_test_fixture.h"
#include "kelbo/presentation/speedtest/speed_test_screen.h"
#include "kelbo/presentation/tools/tools_screen.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/router.h"
#include "kelbo/toolkit/test_support.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

// A registered account that nothing else is asked of.
std::shared_ptr<AuthRepository> registeredAccount() {
  auto account = std::make_shared<kelbo::app::testing::FakeAuthRepository>();
  account->registered = true;
  return account;
}

// Both the address page and the speed test read this reply: the first shows "Paris, France" from
// city and country, the second puts the city alone in its pill and result row.
constexpr const char* kParis =
    R"({"status":"success","query":"203.0.113.44","country":"France","countryCode":"FR",
        "regionName":"Île-de-France","city":"Paris","isp":"Example"})";

// Googletest builds a new fixture object for each test, so server, router, window and strings
// start fresh every time. The display is started once for the suite, and the home tab registry and
// haptic counters live outside the fixture, so tests must reset them or compare against an earlier
// reading.
class ToolsUi : public core::testing::LogDirFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS)); }

  void SetUp() override {
    LogDirFixture::SetUp();
    toolkit::testing::await(core::CrashLog::init());
  }

  void TearDown() override {
    // The window goes first so that no widget is left when the loop is drained. The release then
    // frees handlers still parked in waitWhileHeld; StoppingARunClearsTheResults holds the server
    // and relies on this call to let go. Base teardown comes last, after the remaining loop work
    // has run.
    window_.reset();
    server.release();
    toolkit::drainLoop();
    LogDirFixture::TearDown();
  }

  // The starting location becomes the bottom of the stack, which decides what a back button does:
  // a page that is itself the first has nothing beneath it to pop to.
  std::shared_ptr<toolkit::Router> makeRouter(const std::string& first) {
    toolkit::Router::Options o;
    o.paths = {"/home", "/settings", "/speed-test", "/geo-ip"};
    o.initialLocation = first;
    return std::make_shared<toolkit::Router>(std::move(o));
  }

  // `page` in a window of the application's size; tabs get the home scope around them.
  void showInWindow(Gtk::Widget* page, bool tab) {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(480, 860);
    // The default size only sets how the window opens; the size request is a minimum, so wide or
    // narrow content cannot leave it smaller than 480 by 860 and the width checks have a known
    // floor.
    window_->set_size_request(480, 860);
    auto* root = Gtk::make_managed<Gtk::Overlay>();
    if (tab) {
      // The gradient is frozen at a fixed point so that its animation does not make one screenshot
      // differ from the next.
      auto* bg = Gtk::make_managed<AnimatedGradientBackground>(Assets::onboardingBg4, page);
      bg->freezeAt(0.3);
      root->add(*bg);
      // The scope receives the router held at this moment, so a test that wants another one must
      // replace the member before showing the page.
      provideHomeScope(*root, nullptr, router);
    } else {
      root->add(*page);
    }
    window_->add(*root);
    window_->show_all();
    // Widgets have no useful allocation until the loop has run, so this wait has to come before a
    // test measures or captures anything.
    settle(400);
  }

  // Keeps the GTK loop turning for the given time instead of sleeping, so drawing, timers and
  // replies go on. The predicate turns true at the deadline and the limit is a second later:
  // settle(400) ends at about 400 ms, with 1400 ms as the cap.
  void settle(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                          std::chrono::milliseconds(ms + 1000));
  }

  // The Geo IP page as the first page of the stack, asking the tools double.
  GeoIpScreen* showGeoIp() {
    // Replaced before the screen is built, because the screen is handed the shared pointer and
    // would otherwise keep the fixture's "/home" router. The returned pointer is owned by the
    // window and dies with it.
    router = makeRouter("/geo-ip");
    auto* screen = Gtk::make_managed<GeoIpScreen>(
        router,
        std::make_shared<GeoIpCubit>(std::make_shared<GeoIpDataSource>(http(), server.baseUrl())));
    screen->background().freezeAt(0.3);
    showInWindow(screen, false);
    return screen;
  }

  // Needs a window already shown, since it is dereferenced here. The name goes in without its
  // extension: "tools_tab" is written as tools_tab.png.
  bool capture(const std::string& name) {
    return uitest::SaveWindowPng(*window_,
                                 std::filesystem::path(KELBO_TEST_ARTEFACTS) / (name + ".png"));
  }

  // The short settle lets the loop handle what the tap set off, enough for a route change. Results
  // that depend on a network reply still need runLoopUntil.
  void tap(PressableScale& p) {
    p.simulatePress();
    p.simulateRelease(true);
    settle(50);
  }

  // Reads the whole log again on each call, so it finds text written at any point so far; an
  // expected absence only covers what has been logged up to then.
  bool logHas(const std::string& text) const {
    return read(logPath()).find(text) != std::string::npos;
  }

  // The test file and the sink, answering as fast as loopback goes.
  void serveSpeedEndpoints() {
    server.onFile([](const httplib::Request& req, httplib::Response& res) {
      res.status = 206;
      // Only the exact one-byte range gets the tiny fixed body. Any other request, with or without
      // a range, falls through to the endless-looking stream below.
      if (req.get_header_value("Range") == "bytes=0-0") {
        res.set_content("x", "application/octet-stream");
        return;
      }
      res.set_chunked_content_provider(
          "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            // The provider is called again and again with the count of bytes sent so far: 0,
            // 65536, 131072 and on. The first call at or past the ceiling ends the body, so it may
            // run over by less than one piece.
            if (offset >= static_cast<std::size_t>(SpeedTestService::kDownloadCeiling)) {
              sink.done();
              return true;
            }
            static const std::string piece(64 * 1024, '\0');
            // A failed write, as when the client hangs up early, returns false and stops the
            // stream.
            return sink.write(piece.data(), piece.size());
          });
    });
    server.onUpload(
        [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
          // The body is read to its end and dropped before the reply is set, so the client gets
          // its answer only after the whole upload has arrived.
          reader([](const char*, std::size_t) { return true; });
          res.set_content("{}", "application/json");
        });
  }

  std::shared_ptr<toolkit::HttpClient> http() {
    toolkit::BaseOptions o;
    o.connectTimeout = 15s;
    o.sendTimeout = 20s;
    o.receiveTimeout = 20s;
    return std::make_shared<toolkit::HttpClient>(o);
  }

  // Declared first and therefore destroyed last, after the window and router that may still lead
  // to it.
  testing::ToolsServer server;
  std::shared_ptr<toolkit::Router> router = makeRouter("/home");
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<AppLocalizations> l10n = appStrings();
};

TEST_F(ToolsUi, TheToolsTabOpensBothTools) {
  // The registry outlasts a test, so it is cleared on entry and again at the end to keep this
  // registration from reaching other tests.
  resetHomeTabsForTesting();
  registerToolsTab();
  ASSERT_TRUE(hasHomeTab(HomeTab::tools));
  auto* tab = dynamic_cast<ToolsScreen*>(buildHomeTab(HomeTab::tools));
  ASSERT_NE(tab, nullptr);
  showInWindow(tab, true);
  EXPECT_TRUE(capture("tools_tab"));
  EXPECT_EQ(tab->speedTestCard().title().get_text(), l10n->toolsSpeedTestTitle());
  EXPECT_EQ(tab->geoIpCard().title().get_text(), l10n->toolsGeoIpTitle());
  // Equal widths, side by side.
  EXPECT_NEAR(tab->speedTestCard().get_allocated_width(), tab->geoIpCard().get_allocated_width(),
              1);
  EXPECT_EQ(tab->speedTestCard().get_allocated_height(), ToolCard::kHeight);

  // The counters run on across tests, so only the change since this reading means anything.
  const int lightBefore = hapticCounts().light;
  tap(tab->speedTestCard());
  EXPECT_EQ(router->location(), "/speed-test");
  EXPECT_GT(hapticCounts().light, lightBefore);
  // Back to "/home" before the next tap, so each location check starts from the same stack.
  router->pop();
  tap(tab->geoIpCard());
  EXPECT_EQ(router->location(), "/geo-ip");
  router->pop();
  tap(tab->topBar().settingsButton());
  EXPECT_EQ(router->location(), "/settings");
  resetHomeTabsForTesting();
}

TEST_F(ToolsUi, TheHomeScreensFourthTabIsTheToolsTab) {
  resetHomeTabsForTesting();
  registerToolsTab();
  auto prefs = std::make_shared<PreferencesDataSource>(PreferenceStore::InMemory("test"));
  auto repo = std::make_shared<testing::ScriptedRepository>();
  repo->servers = {VpnServer::fromIso("FR")};
  testing::ScriptedNetwork net;
  auto home =
      std::make_shared<HomeCubit>(repo, prefs, std::make_shared<AnalyticsService>(), net.ports());
  auto* screen = Gtk::make_managed<HomeScreen>(home, router, registeredAccount());
  showInWindow(screen, false);
  // Tabs count from zero, so 3 is the fourth.
  screen->selectTab(3);
  settle(300);
  auto* tab = dynamic_cast<ToolsScreen*>(screen->tabContent());
  ASSERT_NE(tab, nullptr);
  EXPECT_TRUE(capture("home_tools_tab"));

  tap(tab->topBar().shareButton());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !net.shared.empty(); }, 5s));
  EXPECT_EQ(net.shared.front(), l10n->homeShareMessage(std::string(Config::websiteBase())));

  tap(tab->geoIpCard());
  EXPECT_EQ(router->location(), "/geo-ip");
  router->pop();
  EXPECT_EQ(router->location(), "/home");
  // The window must go here and not in TearDown: the cubit and the scripted network are locals of
  // this body and would be gone by then. The cubit is closed only once no screen is using it.
  window_.reset();
  toolkit::testing::await(home->close());
  resetHomeTabsForTesting();
}

TEST_F(ToolsUi, GeoIpScreenShowsTheAddressAndPlace) {
  server.serveGeo(200, kParis);
  server.onGeo([this](const httplib::Request& req, httplib::Response& res) {
    server.waitWhileHeld();
    res.set_content(kParis, "application/json");
    static_cast<void>(req);
  });
  // Held before the page opens, so its first lookup is sure to wait and the loading state can be
  // seen; without this a loopback reply could arrive before the check.
  server.hold();
  GeoIpScreen* screen = showGeoIp();
  EXPECT_TRUE(screen->showsLoading());
  EXPECT_TRUE(capture("geo_ip_loading"));

  server.release();
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] { return screen->cubit().state().status == GeoIpStatus::loaded; }, 5s));
  settle(200);
  EXPECT_FALSE(screen->showsLoading());
  EXPECT_EQ(screen->addressLabel().get_text(), "203.0.113.44");
  EXPECT_EQ(screen->locationLabel().get_text(), "Paris, France");
  EXPECT_TRUE(capture("geo_ip_loaded"));

  // A long address shrinks until it fits the panel on one line.
  server.serveGeo(200, R"({"status":"success","query":"2001:db8:85a3:1234:5678:8a2e:370:7334",
      "country":"France","city":""})");
  tap(screen->refreshButton());
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] { return screen->cubit().state().status == GeoIpStatus::loaded; }, 5s));
  settle(300);
  // With an empty city the country stands alone, with no leading comma.
  EXPECT_EQ(screen->locationLabel().get_text(), "France");
  // At a screen width of 480 this leaves 408, so the text must be wider than 204 and no wider than
  // 408: the upper bound catches overflow, the lower one shrinking too far.
  const int panelInner = screen->get_allocated_width() - 32 - 40;
  EXPECT_LE(screen->addressTextWidth(), panelInner);
  EXPECT_GT(screen->addressTextWidth(), panelInner / 2);
  // Whole, not cut with an ellipsis.
  EXPECT_GE(screen->addressLabel().get_allocated_width(), screen->addressTextWidth());
  EXPECT_TRUE(capture("geo_ip_long_address"));

  // A refusal shows the dash and the error text, with the button still there.
  server.serveGeo(200, R"({"status":"fail","message":"reserved range"})");
  tap(screen->refreshButton());
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] { return screen->cubit().state().status == GeoIpStatus::error; }, 5s));
  settle(200);
  EXPECT_EQ(screen->addressLabel().get_text(), "—");
  EXPECT_EQ(screen->locationLabel().get_text(), l10n->geoIpError());
  EXPECT_TRUE(screen->refreshButton().get_visible());
  // The service's own message is carried through to the log, while the person sees only the
  // localized text.
  EXPECT_TRUE(logHas("geo ip load failed: geo lookup failed: reserved range"));
  EXPECT_TRUE(capture("geo_ip_error"));

  // The first page of the stack goes home instead of back.
  tap(screen->header().backButton());
  EXPECT_EQ(router->location(), "/home");
}

TEST_F(ToolsUi, ALongAddressAsTheFirstAnswerFitsThePanelAndStaysThatSize) {
  // Shown when the page first turns from loading to the answer, a long address is laid out in
  // a pass that first tries the panel narrower than it ends up.
  server.serveGeo(200, R"({"status":"success","query":"2001:db8:85a3:1234:5678:8a2e:370:7334",
      "country":"France","city":""})");
  GeoIpScreen* screen = showGeoIp();
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] { return screen->cubit().state().status == GeoIpStatus::loaded; }, 5s));
  settle(300);
  const int panelInner = screen->get_allocated_width() - 32 - 40;
  // Several looks apart: the size settles instead of swinging between two.
  for (int look = 0; look < 4; ++look) {
    SCOPED_TRACE(look);
    EXPECT_LE(screen->addressTextWidth(), panelInner);
    // A tighter floor than half the panel: 408 gives 306, so text left at the size of the narrower
    // first pass is caught.
    EXPECT_GT(screen->addressTextWidth(), panelInner * 3 / 4);
    EXPECT_GE(screen->addressLabel().get_allocated_width(), screen->addressTextWidth());
    settle(120);
  }
  EXPECT_TRUE(capture("geo_ip_long_address_first"));
}

TEST_F(ToolsUi, SpeedTestRunsToTheEndAndShowsItsResults) {
  server.serveGeo(200, kParis);
  serveSpeedEndpoints();
  router = makeRouter("/home");
  // Pushed over "/home" so that the back button at the end has a page beneath it. The push result
  // is not waited for, since the page stays open through the test.
  toolkit::unawaited(router->push("/speed-test"));
  auto* screen = Gtk::make_managed<SpeedTestScreen>(
      router,
      std::make_shared<SpeedTestCubit>(
          std::make_shared<GeoIpDataSource>(http(), server.baseUrl()),
          std::make_shared<SpeedTestService>(http(), SpeedTestEndpoints::at(server.baseUrl()))));
  screen->background().freezeAt(0.3);
  showInWindow(screen, false);
  // The place lookup is separate from the run and must be in before the pill can show a city.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return screen->cubit().state().geo.has_value(); }, 5s));
  settle(100);
  EXPECT_EQ(screen->pill().label().get_text(), "Paris");
  EXPECT_TRUE(screen->pill().showsFlag());
  EXPECT_TRUE(screen->showsTooltip());
  EXPECT_EQ(screen->statusLabel().get_text(), "");
  EXPECT_EQ(screen->stats().values()[0], "-");
  EXPECT_TRUE(capture("speed_test_idle"));

  const int mediumBefore = hapticCounts().medium;
  tap(screen->button());
  // Together with the tap's own wait this looks about 80 ms in, while the run is still going.
  settle(30);
  EXPECT_TRUE(isRunning(screen->cubit().state().phase));
  EXPECT_FALSE(screen->showsTooltip());
  EXPECT_TRUE(screen->button().turning());
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] { return screen->cubit().state().phase == SpeedTestPhase::complete; }, 30s))
      << read(logPath());
  settle(300);
  EXPECT_FALSE(screen->button().turning());
  // Exactly one for the whole run, so finishing must not add a second.
  EXPECT_EQ(hapticCounts().medium, mediumBefore + 1);
  EXPECT_EQ(screen->statusLabel().get_text(), l10n->speedTestComplete());
  const auto values = screen->stats().values();
  EXPECT_EQ(values[0], l10n->speedTestProtocolAuto());
  EXPECT_EQ(values[1], "Paris");
  EXPECT_EQ(values[2], "203.0.113.44");
  // Measured rates vary by machine, so the check is only that the placeholder has been replaced by
  // some figure.
  EXPECT_NE(values[3], l10n->speedTestMbps("-"));
  EXPECT_NE(values[4], l10n->speedTestMbps("-"));
  EXPECT_TRUE(logHas("T4R-103: speed test finished in "));
  EXPECT_TRUE(capture("speed_test_complete"));

  tap(screen->header().backButton());
  EXPECT_EQ(router->location(), "/home");
}

TEST_F(ToolsUi, StoppingARunClearsTheResults) {
  server.serveGeo(200, kParis);
  // A test file that never answers keeps the run in its latency step.
  server.onFile([this](const httplib::Request&, httplib::Response& res) {
    // The 503 is not sent while the server is held, so the run can neither advance nor fail by
    // itself.
    server.waitWhileHeld();
    res.status = 503;
  });
  server.hold();
  auto* screen = Gtk::make_managed<SpeedTestScreen>(
      router,
      std::make_shared<SpeedTestCubit>(
          std::make_shared<GeoIpDataSource>(http(), server.baseUrl()),
          std::make_shared<SpeedTestService>(http(), SpeedTestEndpoints::at(server.baseUrl()))));
  screen->background().freezeAt(0.3);
  showInWindow(screen, false);
  tap(screen->button());
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] { return screen->cubit().state().phase == SpeedTestPhase::latency; }, 5s));
  settle(200);
  EXPECT_EQ(screen->statusLabel().get_text(), l10n->speedTestTestingLatency());
  EXPECT_TRUE(capture("speed_test_running"));
  // The same button stops a run in progress. The server is still held, so the return to idle
  // cannot come from a reply.
  tap(screen->button());
  settle(100);
  EXPECT_EQ(screen->cubit().state().phase, SpeedTestPhase::idle);
  EXPECT_TRUE(screen->showsTooltip());
  EXPECT_TRUE(logHas("T4R-103: speed test cancelled by the user in latency"));
  // Stopping must be logged as a cancellation and not also as a failure.
  EXPECT_FALSE(logHas("speed test failed after "));
}

}  // namespace
}  // namespace kelbo::app
