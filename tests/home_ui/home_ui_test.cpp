// The home screen in a real window under a private X server: a real home holder over the real
// repository and tunnel client talking to a stand-in daemon on a socket, the network answers
// scripted, the application's clock under the test's control, and screenshots written to the
// build tree's artefacts folder.
#include <gtest/gtest.h>

#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/data/services/services_test_support.h"
#include "kelbo/data/vpn/vpn_test_fixture.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/presentation/home/home_screen.h"
#include "kelbo/presentation/home/home_test_fixture.h"
#include "kelbo/presentation/home/home_texts.h"
#include "kelbo/presentation/killswitch/kill_switch_screen.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/router_test_fixture.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/router.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tunnel_client::testing::loopUntil;
using VS = VpnConnectionState;

// Walks the widget tree depth first, root included, so the texts come out in child order. Nothing
// checks visibility: a label inside a hidden widget is listed as well. A label is not a container,
// so a leaf adds its own text and the recursion ends there.
std::vector<std::string> labelsIn(Gtk::Widget& root) {
  std::vector<std::string> out;
  if (auto* l = dynamic_cast<Gtk::Label*>(&root)) out.push_back(l->get_text());
  if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : c->get_children()) {
      auto more = labelsIn(*child);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// Matches a whole label, not a part of one. A message made of two strings has to be joined by the
// caller exactly as the label shows it, space included.
bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Drives the control through its own press and release instead of sending an X event, so neither
// the pointer nor the window's focus matters. What the tap sets off may arrive later through the
// main loop, which is why callers follow it with loopUntil or settle.
void tap(PressableScale& p) {
  p.simulatePress();
  p.simulateRelease(true);
}

// Each test scripts the daemon, network and account, calls show() to build a new holder and
// window, then moves things along with push(), clock.advance() and taps. Results travel through
// the GTK loop, so a test waits with loopUntil for the change it expects before it checks the
// widgets. The daemon, repository, preferences and clock come from VpnFixture.
class HomeUi : public testing::VpnFixture {
 protected:
  // Runs once for the suite: the tests share one display and one initialised GTK, so anything
  // process-wide that a test changes has to be put back by that test or by TearDown.
  static void SetUpTestSuite() { ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS)); }

  void SetUp() override {
    VpnFixture::SetUp();
    // A dial is counted but gets no answer, so the screen stays on connecting until the test
    // pushes a state of its own.
    daemon.on("connect", FakeDaemon::Action::silent());
    // Tests lean on this list and its order. FR comes first and is what a plain connect dials, US
    // is what the streaming category picks, JP is there for an explicit choice, and the absence of
    // Singapore sends the business category back to the first server.
    daemon.on("catalog",
              FakeDaemon::Action::ok(json{{"version", 7},
                                          {"countries",
                                           {{{"iso", "FR"}, {"cities", {"Paris"}}, {"nodes", 2}},
                                            {{"iso", "US"}, {"cities", {"Dallas"}}, {"nodes", 1}},
                                            {{"iso", "JP"}, {"cities", {"Tokyo"}}, {"nodes", 1}}}},
                                          {"chains", json::array()}}));
    // Tab builders live in a registry outside the fixture, so it is emptied before and after each
    // test. Multi-hop gets a bare label that can be recognised by its name; the tools tab is left
    // without a builder on purpose, because one test checks the page shown in that case.
    resetHomeTabsForTesting();
    registerHomeTab(HomeTab::multiHop, [] {
      auto* page = Gtk::make_managed<Gtk::Label>("multi hop page");
      page->set_name("multiHopPage");
      return page;
    });
  }

  void TearDown() override {
    // Whatever alert a test left open goes with its window.
    window_.reset();
    // Work already queued on the loop runs here, while the repository and daemon still exist. The
    // base fixture is torn down last for the same reason.
    toolkit::drainLoop();
    screen_ = nullptr;
    resetHomeTabsForTesting();
    VpnFixture::TearDown();
  }

  // Builds a new holder and a new window on every call, and returns once the server list has
  // arrived. Anything the holder reads on opening, such as the account, the update answer or the
  // network answers, must be set before the call. The height decides between the normal and the
  // compact layout.
  HomeScreen& show(int height = 860) {
    auto cubit =
        std::make_shared<HomeCubit>(repo, prefs, std::make_shared<AnalyticsService>(), net.ports());
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(480, height);
    // The size request makes the size a minimum as well as a default, so the content cannot end up
    // in a smaller window and cross the compact limit by accident.
    window_->set_size_request(480, height);
    auto* root = Gtk::make_managed<Gtk::Overlay>();
    // Set before the screen exists, so an alert raised while the home screen opens already has a
    // place to appear.
    setAlertOverlay(root);
    screen_ = Gtk::make_managed<HomeScreen>(cubit, router, account);
    root->add(*screen_);
    window_->add(*root);
    window_->show_all();
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    // On a timeout the failure is recorded and the test carries on with an empty list.
    EXPECT_TRUE(loopUntil([&] { return !screen_->cubit().state().servers.empty(); }));
    settle(400);
    return *screen_;
  }

  // Dereferences without a check, so it needs show() first and the VPN tab in front. Tabs are
  // built anew when they are selected, so call it again after a tab change rather than keeping the
  // reference.
  HomeVpnTab& vpn() { return *screen_->vpnTab(); }
  // Returns a copy. A wait has to call it inside its lambda, or it would go on looking at the same
  // old values.
  HomeState state() { return screen_->cubit().state(); }

  // Keeps the loop running for the given real time, so that layout, drawing and animations can
  // proceed; a plain sleep would stop them. It does not move the application's clock. The timeout
  // is a second longer than the deadline, so settle(400) normally ends by its predicate at 400 ms
  // and not by the 1400 ms limit.
  void settle(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                          std::chrono::milliseconds(ms + 1000));
  }

  // Reports only whether the picture was written; nothing compares its contents.
  bool capture(const std::string& name) {
    return uitest::SaveWindowPng(*window_,
                                 std::filesystem::path(KELBO_TEST_ARTEFACTS) / (name + ".png"));
  }

  // The open alert's texts, or nothing when none is open.
  std::vector<std::string> alertTexts() {
    AppAlert* card = openAppAlertCard();
    return card ? labelsIn(*card) : std::vector<std::string>{};
  }
  bool alertOpen() { return openAppAlertCard() != nullptr; }
  // Returns after the alert has closed and had time to leave the screen, so the next check for an
  // open alert cannot see this one. A failed ASSERT in here leaves only the helper, not the test
  // that called it.
  void tapAlertPrimary() {
    AppAlert* card = openAppAlertCard();
    ASSERT_NE(card, nullptr);
    tap(card->primaryButton());
    ASSERT_TRUE(loopUntil([&] { return !appAlertRegistry().isOpen(); }));
    settle(300);
  }
  void tapAlertSecondary() {
    AppAlert* card = openAppAlertCard();
    ASSERT_NE(card, nullptr);
    // The secondary button is a pointer because an alert may have only one button; the primary is
    // a reference and needs no such check.
    ASSERT_NE(card->secondaryButton(), nullptr);
    tap(*card->secondaryButton());
    ASSERT_TRUE(loopUntil([&] { return !appAlertRegistry().isOpen(); }));
    settle(300);
  }

  // Nothing here chooses France: it is dialled because it is first in the catalogue. The helper is
  // meant for the first dial of a test, since the wait is satisfied by any earlier connect call.
  void connectFrance() {
    tap(vpn().connectButton());
    ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") >= 1; }));
    // The state used to answer polls is changed before the event is pushed. The other way round, a
    // poll just after the event could still report the old state and undo the connection.
    daemon.setState({{"phase", "connected"}, {"updated_at", now()}});
    push({{"phase", "connected"}, {"updated_at", now()}});
    ASSERT_TRUE(loopUntil([&] { return state().status == VS::connected; }));
    settle(200);
  }

  // Only pushes an event; the state the daemon gives to polls stays as it was. The attempt id
  // matters to the alert, whose support code is its first eight characters, or all of it when it
  // is shorter.
  void fail(const std::string& attempt) {
    push({{"phase", "failed"},
          {"updated_at", now()},
          {"attempt_id", attempt},
          {"failure",
           {{"outcome", "N_HANDSHAKE_TIMEOUT"},
            {"stage", "handshake"},
            {"text", "no answer"},
            {"attempt_id", attempt}}}});
  }

  testing::ScriptedNetwork net;
  std::shared_ptr<testing::FakeAuthRepository> account =
      std::make_shared<testing::FakeAuthRepository>();
  // The router is not attached to the window: show() puts the home screen there directly. A
  // navigation therefore changes only the router's location, and the tests can check it without
  // building the settings, servers or register screens.
  std::shared_ptr<toolkit::Router> router = [] {
    toolkit::Router::Options o;
    o.paths = {"/home", "/settings", "/servers", "/register"};
    o.initialLocation = "/home";
    return std::make_shared<toolkit::Router>(std::move(o));
  }();
  std::unique_ptr<Gtk::Window> window_;
  // Owned by the window's widget tree, so it dangles as soon as window_ is reset, until show() or
  // TearDown assigns it again.
  HomeScreen* screen_ = nullptr;
  // Fetched when the fixture is constructed, before a test can change the language. The tests that
  // switch languages do not compare against it.
  std::unique_ptr<AppLocalizations> l10n = appStrings();
};

TEST_F(HomeUi, DisconnectedConnectingAndConnectedWithTheSessionClock) {
  account->registered = true;
  show();
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusDisconnected());
  EXPECT_EQ(vpn().statusPill().dotColour(), HomeColours::red);
  EXPECT_EQ(vpn().topBar().title(), l10n->homeAllServers());
  EXPECT_FALSE(vpn().topBar().showsFlag());
  EXPECT_EQ(vpn().sessionTime().get_text(), "00:00:00");
  EXPECT_DOUBLE_EQ(vpn().sessionTimeAlpha(), 0.6);
  EXPECT_FALSE(vpn().connectButton().spinning());
  EXPECT_FALSE(screen_->banner().showing());
  EXPECT_TRUE(capture("home_disconnected"));

  tap(vpn().connectButton());
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  EXPECT_EQ(daemon.calls("connect")[0]["country"], "FR");
  settle(200);
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusConnecting());
  EXPECT_EQ(vpn().statusPill().dotColour(), HomeColours::yellow);
  EXPECT_TRUE(vpn().connectButton().spinning());
  EXPECT_EQ(vpn().topBar().title(), VpnServer::fromIso("FR").name());
  EXPECT_TRUE(vpn().topBar().showsFlag());
  // Holds the spinning arc at a fixed position, so the screenshot does not depend on the moment it
  // is taken.
  vpn().connectButton().freezeArc(0.1);
  settle(100);
  EXPECT_TRUE(capture("home_connecting"));

  // Read before the connection comes up. The one extra paint expected afterwards is the change of
  // colour to green; the clock's ticks must add none, since the drawn ring is reused.
  const int ringPaints = vpn().connectButton().ringPaints();
  // The daemon's own answer to the repository's polls stays "connected" as the clock runs.
  daemon.setState({{"phase", "connected"}, {"updated_at", now()}});
  push({{"phase", "connected"}, {"updated_at", now()}});
  ASSERT_TRUE(loopUntil([&] { return state().status == VS::connected; }));
  settle(200);
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusConnected());
  EXPECT_EQ(vpn().statusPill().dotColour(), HomeColours::green);
  EXPECT_EQ(vpn().connectButton().ringColour(), HomeColours::green);
  EXPECT_EQ(vpn().connectButton().ringPaints(), ringPaints + 1) << "drawn again for green";
  EXPECT_DOUBLE_EQ(vpn().sessionTimeAlpha(), 1.0);

  // 3725 s is 3600 + 2 * 60 + 5, shown as 01:02:05. The three single seconds further down bring it
  // to 3728 s, the figure expected in the resync log line.
  clock.advance(3725s);
  ASSERT_TRUE(loopUntil([&] { return vpn().sessionTime().get_text() == "01:02:05"; }))
      << vpn().sessionTime().get_text();
  settle(200);
  EXPECT_EQ(vpn().connectButton().ringPaints(), ringPaints + 1) << "the ring is kept";
  // Each tick is laid out inside the clock's own box, not by laying out the tab around it.
  int tabLayouts = 0;
  sigc::connection counting =
      vpn().signal_size_allocate().connect([&](Gtk::Allocation&) { ++tabLayouts; });
  for (const char* next : {"01:02:06", "01:02:07", "01:02:08"}) {
    clock.advance(1s);
    ASSERT_TRUE(loopUntil([&] { return vpn().sessionTime().get_text() == next; }));
    // Gives a layout caused by the tick time to happen, so that the count of zero means something.
    settle(50);
  }
  // The handler holds a reference to a local variable, so it is disconnected before the rest of
  // the test can lay the tab out again.
  counting.disconnect();
  EXPECT_EQ(tabLayouts, 0);
  EXPECT_TRUE(capture("home_connected"));

  // Back in front: the clock is read again from its start.
  screen_->onAppResumed();
  EXPECT_TRUE(logHas("T4R-127: foreground session resync → 3728s"));

  // Disconnect: the tap tears the tunnel down and the clock goes back to zero.
  tap(vpn().connectButton());
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("disconnect") == 1; }));
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusDisconnecting());
  daemon.setState({{"phase", "idle"}, {"updated_at", now()}});
  push({{"phase", "idle"}, {"updated_at", now()}});
  clock.advance(3s);
  ASSERT_TRUE(loopUntil([&] { return state().status == VS::disconnected; }));
  settle(100);
  EXPECT_EQ(vpn().sessionTime().get_text(), "00:00:00");
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusDisconnected());
}

// Checks both sides of the limit: 799 is compact with a 184 px button, 800 is not and has a 220 px
// one.
TEST_F(HomeUi, CompactBelowEightHundredHigh) {
  account->registered = true;
  show(799);
  ASSERT_TRUE(loopUntil([&] { return vpn().compact(); }));
  settle(200);
  EXPECT_DOUBLE_EQ(vpn().connectButton().diameter(), HomeVpnTab::kCompactButtonDiameter);
  EXPECT_EQ(vpn().connectButton().get_allocated_width(), 184);
  EXPECT_TRUE(capture("home_compact"));
  // Takes the first screen away before show() builds a second holder over the same repository.
  window_.reset();

  show(800);
  settle(200);
  EXPECT_FALSE(vpn().compact());
  EXPECT_EQ(vpn().connectButton().get_allocated_width(), 220);
}

TEST_F(HomeUi, ErrorAlertRetriesAndClosesByItselfWhenTheTunnelComesUp) {
  account->registered = true;
  show();
  connectFrance();
  fail("0123456789abcdef0123456789abcdef");
  // The repository already reports the error while the screen still says connecting. After a
  // working connection the holder keeps a failure back, and the alert appears only once 15 s have
  // passed on the application's clock.
  ASSERT_TRUE(loopUntil([&] { return repo->lastState() == VS::error; }));
  settle(100);
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusConnecting()) << "held back";
  EXPECT_FALSE(alertOpen());

  clock.advance(15s);
  ASSERT_TRUE(loopUntil([&] { return alertOpen(); }));
  settle(300);
  const auto texts = alertTexts();
  EXPECT_TRUE(contains(texts, l10n->alertErrorTitle()));
  // The id 0123456789abcdef... is cut to its first eight characters, 01234567. The five-character
  // id used later is shown whole as abcde.
  EXPECT_TRUE(
      contains(texts, l10n->vpnErrorHandshake() + " " + l10n->vpnErrorSupportCode("01234567")));
  EXPECT_TRUE(contains(texts, l10n->alertTryAgain()));
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusError());
  EXPECT_EQ(vpn().statusPill().dotColour(), HomeColours::red);
  EXPECT_EQ(vpn().sessionTime().get_text(), "00:00:00");
  EXPECT_TRUE(capture("home_error_alert"));

  // Try again dials once more.
  const int connects = daemon.callCount("connect");
  tapAlertPrimary();
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == connects + 1; }));
  EXPECT_EQ(state().status, VS::connecting);

  // This failure ends the dial, so it is shown at once; its alert is not tapped: the tunnel
  // coming up closes it.
  fail("abcde");
  ASSERT_TRUE(loopUntil([&] { return alertOpen(); }));
  EXPECT_TRUE(
      contains(alertTexts(), l10n->vpnErrorHandshake() + " " + l10n->vpnErrorSupportCode("abcde")));
  push({{"phase", "connected"}, {"updated_at", now()}});
  ASSERT_TRUE(loopUntil([&] { return state().status == VS::connected; }));
  ASSERT_TRUE(loopUntil([&] { return !appAlertRegistry().isOpen(); }));
  EXPECT_TRUE(logHas("T4R-200: the tunnel came up under a connection error alert (failure="));
}

// A refused permission has its own alert, with no support code, and the pill returns to
// disconnected instead of showing an error. It appears without the clock being moved. The primary
// button dials again, which is the second connect call.
TEST_F(HomeUi, RefusedConfigurationOffersToAskAgain) {
  account->registered = true;
  show();
  tap(vpn().connectButton());
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  push({{"phase", "failed"},
        {"updated_at", now()},
        {"failure", {{"outcome", "C_VPN_PERMISSION_DENIED"}, {"stage", "start"}, {"text", ""}}}});
  ASSERT_TRUE(loopUntil([&] { return alertOpen(); }));
  settle(300);
  auto texts = alertTexts();
  EXPECT_TRUE(contains(texts, l10n->vpnNotAllowedTitle()));
  EXPECT_TRUE(contains(texts, l10n->vpnNotAllowedMessage()));
  EXPECT_TRUE(contains(texts, l10n->vpnNotAllowedAllow()));
  EXPECT_TRUE(contains(texts, l10n->alertCancel()));
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusDisconnected());
  EXPECT_TRUE(capture("home_vpn_not_allowed"));
  tapAlertPrimary();
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 2; }));
}

TEST_F(HomeUi, OtherAlertsStayWhenTheTunnelComesUp) {
  account->registered = true;
  // Set before show(), because the offer comes from a check made as the screen opens. Of these
  // values only the version appears in the alert's text.
  net.update.available = true;
  net.update.latestBuild = 42;
  net.update.latestVersion = "2.4.0";
  net.update.downloadUrl = "https://example.invalid/download";
  show();
  ASSERT_TRUE(loopUntil([&] { return alertOpen(); }));
  settle(300);
  auto texts = alertTexts();
  EXPECT_TRUE(contains(texts, l10n->updateAvailableTitle()));
  EXPECT_TRUE(contains(texts, l10n->updateAvailableMessage("2.4.0")));
  EXPECT_TRUE(contains(texts, l10n->updateAvailableAction()));
  EXPECT_TRUE(contains(texts, l10n->updateAvailableLater()));
  EXPECT_TRUE(capture("home_update_offer"));

  // A tunnel that comes up (started elsewhere) leaves this alert open.
  daemon.setState({{"phase", "connected"}, {"updated_at", now()}});
  push({{"phase", "connected"}, {"updated_at", now()}});
  ASSERT_TRUE(loopUntil([&] { return state().status == VS::connected; }));
  settle(100);
  EXPECT_TRUE(alertOpen());
  tapAlertSecondary();
  EXPECT_FALSE(alertOpen());
}

// Two separate answers are scripted: `arrives` governs the check made on opening, `connection` the
// one made when the connect button is tapped. Both lead to the same kind of prompt, but Try again
// repeats whatever raised it: a probe in the first case, a dial in the second.
TEST_F(HomeUi, NoInternetOnOpenRechecksAndOnConnectDialsAgain) {
  account->registered = true;
  net.arrives = false;
  show();
  ASSERT_TRUE(loopUntil([&] { return alertOpen(); }));
  settle(300);
  auto texts = alertTexts();
  EXPECT_TRUE(contains(texts, l10n->alertNoInternetTitle()));
  EXPECT_TRUE(contains(texts, l10n->alertNoInternetMessage()));
  EXPECT_TRUE(contains(texts, l10n->alertTryAgain()));
  EXPECT_TRUE(contains(texts, l10n->alertCancel()));
  EXPECT_TRUE(capture("home_no_internet"));
  const int probes = net.connectionProbes;
  tapAlertPrimary();
  ASSERT_TRUE(loopUntil([&] { return net.connectionProbes == probes + 1; }));
  EXPECT_EQ(daemon.callCount("connect"), 0) << "a re-check, not a dial";

  // No network when the button is tapped: the prompt, and its Try again dials.
  net.connection = false;
  tap(vpn().connectButton());
  ASSERT_TRUE(loopUntil([&] { return alertOpen(); }));
  EXPECT_EQ(daemon.callCount("connect"), 0);
  settle(300);
  // The network is back before Try again is tapped, so the repeated dial finds it there.
  net.connection = true;
  tapAlertPrimary();
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
}

// A lost network is a flag beside the connection status, not a status of its own. The pill follows
// the flag while the button keeps to the status, so the two show different colours at once.
TEST_F(HomeUi, ConnectedWithTheNetworkLostShowsNoInternetOverAGreenButton) {
  account->registered = true;
  show();
  connectFrance();
  net.underTunnelChanges.add(false);
  ASSERT_TRUE(loopUntil([&] { return state().networkLost; }));
  settle(200);
  EXPECT_EQ(state().status, VS::connected);
  EXPECT_EQ(vpn().statusPill().text(), l10n->alertNoInternetTitle());
  EXPECT_EQ(vpn().statusPill().dotColour(), HomeColours::yellow);
  EXPECT_EQ(vpn().connectButton().ringColour(), HomeColours::green);
  EXPECT_EQ(vpn().connectButton().iconColour(), HomeColours::green);
  EXPECT_TRUE(capture("home_connected_network_lost"));

  net.underTunnelChanges.add(true);
  ASSERT_TRUE(loopUntil([&] { return !state().networkLost; }));
  settle(50);
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusConnected());
}

TEST_F(HomeUi, CategoryWhileConnectedAsksBeforeSwitching) {
  account->registered = true;
  show();
  connectFrance();
  auto& chips = vpn().categoryChips();
  EXPECT_TRUE(chips.chipSelected(VpnCategory::basic));

  // Streaming picks US, which differs from the connected FR, so the holder asks first. The first
  // round cancels and must leave category, chip, server and tunnel as they were; the second
  // accepts.
  tap(chips.chip(VpnCategory::streaming));
  ASSERT_TRUE(loopUntil([&] { return alertOpen(); }));
  settle(300);
  EXPECT_TRUE(contains(alertTexts(), l10n->switchServerTitle()));
  EXPECT_TRUE(contains(alertTexts(), l10n->switchServerMessage(VpnServer::fromIso("US").name())));
  EXPECT_TRUE(capture("home_switch_server"));
  tapAlertSecondary();
  settle(100);
  EXPECT_EQ(state().selectedCategory, VpnCategory::basic);
  EXPECT_TRUE(chips.chipSelected(VpnCategory::basic));
  EXPECT_EQ(state().selectedServer->countryCode(), "FR");
  EXPECT_EQ(daemon.callCount("disconnect"), 0);

  tap(chips.chip(VpnCategory::streaming));
  ASSERT_TRUE(loopUntil([&] { return alertOpen(); }));
  settle(300);
  tapAlertPrimary();
  // The first connect came from connectFrance(), so the switch is the second call and sits at
  // index 1. The disconnect is the first of the test, as cancelling made none.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 2; }));
  EXPECT_EQ(daemon.calls("disconnect").at(0)["reason"], "switch-server");
  EXPECT_EQ(daemon.calls("connect")[1]["country"], "US");
  settle(100);
  EXPECT_TRUE(chips.chipSelected(VpnCategory::streaming));
  EXPECT_FALSE(chips.chipSelected(VpnCategory::basic));
  EXPECT_EQ(vpn().topBar().title(), VpnServer::fromIso("US").name());
}

TEST_F(HomeUi, CategoryWhileDisconnectedOnlySelectsAndCentresTheChip) {
  account->registered = true;
  show();
  auto& chips = vpn().categoryChips();
  tap(chips.chip(VpnCategory::business));
  // Long enough for the chip row to finish scrolling; the offset is then compared within one
  // pixel.
  settle(500);
  EXPECT_FALSE(alertOpen());
  EXPECT_EQ(state().selectedCategory, VpnCategory::business);
  EXPECT_TRUE(chips.chipSelected(VpnCategory::business));
  // No Singapore in the list: the first server.
  EXPECT_EQ(state().selectedServer->countryCode(), "FR");
  EXPECT_EQ(daemon.callCount("connect"), 0);
  EXPECT_NEAR(chips.scrollOffset(), chips.centredOffset(VpnCategory::business), 1.0);
}

TEST_F(HomeUi, ServerListChoiceDialsAndNoChoiceDialsNothing) {
  account->registered = true;
  show();
  tap(vpn().topBar().serversPill());
  ASSERT_TRUE(loopUntil([&] { return router->location() == "/servers"; }));
  const auto args = ServersRouteArgs::from(router->top().state);
  EXPECT_FALSE(args.active);
  EXPECT_FALSE(args.server);
  // Popping without a result stands for leaving the list with no choice made. The second visit
  // pops with a server, and only that one leads to a dial.
  router->pop();
  settle(100);
  EXPECT_EQ(daemon.callCount("connect"), 0);

  tap(vpn().topBar().serversPill());
  ASSERT_TRUE(loopUntil([&] { return router->location() == "/servers"; }));
  router->pop(std::any(VpnServer::fromIso("JP")));
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  EXPECT_EQ(daemon.calls("connect")[0]["country"], "JP");
}

TEST_F(HomeUi, TopBarSharesAndOpensSettings) {
  account->registered = true;
  show();
  tap(vpn().topBar().shareButton());
  ASSERT_TRUE(loopUntil([&] { return net.shared.size() == 1; }));
  EXPECT_EQ(net.shared[0], l10n->homeShareMessage(std::string(Config::websiteBase())));
  tap(vpn().topBar().settingsButton());
  ASSERT_TRUE(loopUntil([&] { return router->location() == "/settings"; }));
}

TEST_F(HomeUi, BannerFollowsTheAccountAndOpensRegister) {
  account->registered = false;
  show();
  EXPECT_TRUE(screen_->banner().showing());
  EXPECT_TRUE(screen_->banner().get_visible());
  int x = -1, y = -1;
  // Converts the banner's top left corner to the screen's coordinates. The left edge and the width
  // are checked exactly, the top only as a lower bound.
  ASSERT_TRUE(screen_->banner().translate_coordinates(*screen_, 0, 0, x, y));
  EXPECT_EQ(x, HomeScreen::kBannerSide);
  EXPECT_EQ(screen_->banner().get_allocated_width(), 480 - 2 * HomeScreen::kBannerSide);
  EXPECT_GE(y, HomeScreen::kBannerTop);
  EXPECT_TRUE(capture("home_create_account_banner"));

  tap(screen_->banner());
  ASSERT_TRUE(loopUntil([&] { return router->location() == "/register"; }));
  router->pop();

  account->setRegistered(true);
  settle(100);
  EXPECT_FALSE(screen_->banner().showing());
  EXPECT_FALSE(screen_->banner().get_visible());
  account->setRegistered(false);  // signed out: a new anonymous account
  settle(100);
  EXPECT_TRUE(screen_->banner().get_visible());

  // Only on the VPN tab; hidden outright elsewhere, so that it takes no click there either.
  tap(screen_->tabBar().tab(2));
  settle(100);
  EXPECT_FALSE(screen_->banner().get_visible());
  // Two changes that end in the state where the VPN tab would show the banner, made while another
  // tab is in front.
  account->setRegistered(true);
  account->setRegistered(false);
  settle(100);
  EXPECT_FALSE(screen_->banner().get_visible()) << "an account change brought it back";
  tap(screen_->tabBar().tab(0));
  settle(100);
  EXPECT_TRUE(screen_->banner().get_visible());
}

TEST_F(HomeUi, TabsAreBuiltAnewAndTheKillSwitchTabReachesTheHomeHolder) {
  account->registered = true;
  auto connectivity = std::make_shared<ConnectivityService>(
      std::make_shared<kelbo::app::testing::ScriptedKinds>(), [this] { return repo->lastState(); });
  // The service is created once and captured by the builder, while each visit to the tab creates a
  // new KillSwitchCubit over it. The builder must be registered before show() and goes when
  // TearDown empties the registry.
  auto killSwitch = std::make_shared<KillSwitchService>(
      prefs, repo, std::make_shared<NotificationService>(), std::make_shared<KillSwitchPlatform>(),
      connectivity, [] { return true; });
  registerHomeTab(HomeTab::killSwitch, [this, killSwitch] {
    return Gtk::make_managed<KillSwitchScreen>(
        std::make_shared<KillSwitchCubit>(prefs, std::make_shared<NotificationService>(),
                                          killSwitch, repo, std::make_shared<AnalyticsService>()));
  });
  show();
  HomeTabBar& bar = screen_->tabBar();
  EXPECT_EQ(bar.tabLabel(0), "VPN");
  EXPECT_EQ(bar.tabLabel(1), l10n->homeTabKillSwitch());
  EXPECT_EQ(bar.tabLabel(2), l10n->homeTabMultiHop());
  EXPECT_EQ(bar.tabLabel(3), l10n->homeTabTools());
  EXPECT_DOUBLE_EQ(bar.tabOpacity(0), 1.0);
  EXPECT_DOUBLE_EQ(bar.tabOpacity(1), 0.6);
  EXPECT_EQ(bar.get_allocated_height(), HomeTabBar::kBarHeight + HomeTabBar::kMinBottomInset);

  tap(bar.tab(1));
  settle(300);
  auto* ks = dynamic_cast<KillSwitchScreen*>(screen_->tabContent());
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(screen_->selectedTab(), 1);
  EXPECT_DOUBLE_EQ(bar.tabOpacity(1), 1.0);
  EXPECT_TRUE(capture("home_tab_kill_switch"));
  // The tab finds the home holder: its share goes through it, and switching the kill switch
  // on while disconnected dials.
  tap(ks->topBar().shareButton());
  ASSERT_TRUE(loopUntil([&] { return net.shared.size() == 1; }));
  ks->killSwitchToggle().simulateTap();
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  // The dial carries the switch's new value, so the setting is already in force when the request
  // is made.
  EXPECT_EQ(daemon.calls("connect")[0]["kill_switch"], true);

  tap(bar.tab(2));
  settle(100);
  ASSERT_NE(screen_->tabContent(), nullptr);
  EXPECT_EQ(screen_->tabContent()->get_name(), "multiHopPage");
  tap(bar.tab(3));
  settle(100);
  EXPECT_EQ(screen_->tabContent()->get_name(), "tools") << "no builder: an empty page";

  tap(bar.tab(0));
  settle(200);
  ASSERT_NE(screen_->vpnTab(), nullptr);
  // The dial started from the kill switch tab and was never answered. The rebuilt VPN tab shows
  // connecting because the status lives in the holder, which outlives the tabs.
  EXPECT_EQ(vpn().statusPill().text(), l10n->homeStatusConnecting());
}

// show() is not used here: the page is built through the screen registry while no HomeCubit is
// registered. The result carries the name HomeScreen but is not of that type, so both are checked.
TEST_F(HomeUi, RouteBeforeTheServicesAreUpShowsAnEmptyPage) {
  ASSERT_FALSE(getIt.isRegistered<HomeCubit>());
  resetScreensForTesting();
  registerHomeScreen();
  EXPECT_TRUE(hasHomeTab(HomeTab::killSwitch));
  Gtk::Widget* page = buildScreen(ScreenContext{router, router->resolve("/home")});
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(dynamic_cast<HomeScreen*>(page), nullptr);
  EXPECT_EQ(page->get_name(), "HomeScreen");
  EXPECT_TRUE(logHas("Home: the services are not set up yet"));
  delete page;  // never placed in a container
  resetScreensForTesting();
}

// The first label under `root`.
Gtk::Label* firstLabel(Gtk::Widget& root) {
  // Depth first in child order, stopping at the first match. A label passed as the root is
  // returned itself, and a tree without labels gives null.
  if (auto* l = dynamic_cast<Gtk::Label*>(&root)) return l;
  if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : c->get_children()) {
      if (Gtk::Label* found = firstLabel(*child)) return found;
    }
  }
  return nullptr;
}

// The status pill's, the servers pill's and the chips' texts sit in their middle in Hindi as in
// English: the Devanagari font's taller ascent and descent put them 3-4 px high. (The texts
// measured have nothing below the baseline in English, so there their ink and their body are one.)
TEST_F(HomeUi, PillAndChipTextsSitInTheirMiddleInDevanagariAsInLatin) {
  auto locale = std::make_shared<AppLocaleCubit>();
  getIt.registerSingleton<AppLocaleCubit>(locale);
  for (std::string_view code : {"en", "hi"}) {
    SCOPED_TRACE(std::string(code));
    // The language is restored before show(), so the screen is built with that language's texts.
    locale->restoreSaved(std::string(code));
    show();
    HomeVpnTab& home = vpn();
    EXPECT_TRUE(capture("home_pill_and_chips_" + std::string(code)));
    struct Place {
      const char* what;
      Gtk::Widget* box;
    };
    const Place places[] = {
        {"status pill", &home.statusPill()},
        {"servers pill", &home.topBar().serversPill()},
        {"selected chip", &home.categoryChips().chip(state().selectedCategory)},
        {"other chip", &home.categoryChips().chip(VpnCategory::aiPick)},
    };
    for (const Place& place : places) {
      Gtk::Label* label = firstLabel(*place.box);
      ASSERT_NE(label, nullptr) << place.what;
      // The surface just above the text, inside the box.
      int lx = 0, ly = 0;
      // Gives the box's top left corner in the label's coordinates, so ly is negative when the box
      // starts above the text. With the label 12 px down, ly is -12 and the sample is taken at -7,
      // which is 5 px below the box's top edge.
      place.box->translate_coordinates(*label, 0, 0, lx, ly);
      const auto surface = uitest::WidgetPixel(*label, label->get_allocated_width() / 2, ly + 5);
      ASSERT_TRUE(surface) << place.what;
      // When no ink is found the fallback of 99 fails the check instead of passing as centred. The
      // 1.5 px tolerance allows for rounding but stays well under the 3-4 px shift the test is
      // about.
      EXPECT_NEAR(uitest::InkOffsetFromMiddle(*place.box, *label, *surface).value_or(99), 0, 1.5)
          << place.what << " \"" << label->get_text() << "\"";
    }
    window_.reset();
    toolkit::drainLoop();
  }
  // Removes the locale singleton, so the next test starts with an empty locator.
  getIt.reset();
}

// In the languages whose scripts are furthest from Latin the screen is in that language, no
// label shows an empty box, and a screenshot is kept for a person to look at.
TEST_F(HomeUi, LegibleInEveryScript) {
  auto locale = std::make_shared<AppLocaleCubit>();
  getIt.registerSingleton<AppLocaleCubit>(locale);
  for (std::string_view code : uitest::kScriptSampleLanguages) {
    SCOPED_TRACE(std::string(code));
    locale->restoreSaved(std::string(code));
    // The default direction applies to the whole process and must be set before the widgets are
    // built. It is put back to left-to-right after the loop, for the tests that follow.
    Gtk::Widget::set_default_direction(code == "ar" ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR);
    show();
    auto strings = lookupAppLocalizations(Locale(std::string(code)));
    ASSERT_TRUE(strings.has_value());
    EXPECT_TRUE(contains(labelsIn(*window_), (*strings)->homeAllServers()));
    // Compared with an empty list rather than tested for emptiness, so a failure prints the texts
    // concerned.
    EXPECT_EQ(uitest::TextsWithMissingGlyphs(*window_), std::vector<std::string>{});
    EXPECT_TRUE(capture("home_" + std::string(code)));
    window_.reset();
    toolkit::drainLoop();
  }
  Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_LTR);
  getIt.reset();
}

}  // namespace
}  // namespace kelbo::app
