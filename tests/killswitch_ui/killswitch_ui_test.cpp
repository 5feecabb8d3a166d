// The kill switch tab in a real window under a private X server: what a person sees and what a
// tap does, with the home holder in scope, the real kill-switch service and tunnel client
// talking to a stand-in daemon, and screenshots written to the build tree's artefacts folder.
#include <gtest/gtest.h>

#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/data/services/services_test_support.h"
#include "kelbo/presentation/home/home_scope.h"
#include "kelbo/presentation/home/home_test_fixture.h"
#include "kelbo/presentation/killswitch/kill_switch_screen.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/router.h"
#include "kelbo/tunnel_client/service_vpn_platform.h"
#include "kelbo/tunnel_client/testing/fake_daemon.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tunnel_client::testing::FakeDaemon;
using VS = VpnConnectionState;

using uitest::Rgb;

// Drives the kill switch tab against a FakeDaemon, with a scripted repository, a scripted network
// and in-memory preferences behind the real service. SetUp builds the service side only; show()
// then builds the home holder and the window, so preferences and repository state that should hold
// from the start must be set before it. After that the tests tap widgets, run the loop until the
// effect arrives, and read labels, pixels, repository calls and the log file. A test stores the
// daemon's current call count in statusReads_ before tapSwitch(), which waits for a newer status
// read.
class KillSwitchUi : public core::testing::LogDirFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS)); }

  void SetUp() override {
    LogDirFixture::SetUp();
    toolkit::testing::await(core::CrashLog::init());
    // The platform instance is shared by the whole process, so the old one is kept here and put
    // back in TearDown.
    previous_ = tunnel_client::TunnelPlatform::instance();
    tunnel_client::TunnelPlatform::setInstance(std::make_shared<tunnel_client::ServiceVpnPlatform>(
        tunnel_client::UnixSocketTransport(daemon.path())));
    // With this answer the tab shows the killSwitchOsProtected note while the switch is on. A test
    // that wants the other note stops the daemon before show().
    daemon.on("killSwitchStatus", FakeDaemon::Action::ok(json{{"blocking", true}}));
    prefs = std::make_shared<PreferencesDataSource>(PreferenceStore::InMemory("test"));
    repo = std::make_shared<testing::ScriptedRepository>();
    // The order matters: with no server selected the first one, FR, is dialled, while JP lets a
    // test tell the selected server from the first.
    repo->servers = {VpnServer::fromIso("FR"), VpnServer::fromIso("JP")};
    auto connectivity = std::make_shared<ConnectivityService>(
        std::make_shared<kelbo::app::testing::ScriptedKinds>(),
        [this] { return repo->lastState(); });
    killSwitch = std::make_shared<KillSwitchService>(
        prefs, repo, std::make_shared<NotificationService>(),
        std::make_shared<KillSwitchPlatform>(), connectivity, [] { return true; });
  }

  // The window goes first because its widgets use the home holder. The holder is then closed while
  // the loop can still run, and the loop is drained before the daemon and the platform instance
  // are taken away. After show(false) there is no holder to close.
  void TearDown() override {
    window_.reset();
    if (home) toolkit::testing::await(home->close());
    home.reset();
    toolkit::drainLoop();
    daemon.stop();
    tunnel_client::TunnelPlatform::setInstance(previous_);
    LogDirFixture::TearDown();
  }

  // The home holder (started) and the tab inside its scope, in a window of the application's
  // size over the home screen's background. `withHome` false leaves the tab without a holder.
  KillSwitchScreen& show(bool withHome = true) {
    if (withHome) {
      home = std::make_shared<HomeCubit>(repo, prefs, std::make_shared<AnalyticsService>(),
                                         net.ports());
      // Waiting here means the holder has finished its start, including taking over the
      // repository's connection state, before the tab is built.
      toolkit::testing::await(home->onInit());
    }
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(480, 860);
    window_->set_size_request(480, 860);
    auto* root = Gtk::make_managed<Gtk::Overlay>();
    setAlertOverlay(root);
    // The container owns this managed widget, so screen_ is valid only while window_ lives.
    screen_ = Gtk::make_managed<KillSwitchScreen>(
        std::make_shared<KillSwitchCubit>(prefs, std::make_shared<NotificationService>(),
                                          killSwitch, repo, std::make_shared<AnalyticsService>()));
    auto* bg = Gtk::make_managed<AnimatedGradientBackground>(Assets::onboardingBg4, screen_);
    // A fixed point of the animation keeps the background the same in every screenshot.
    bg->freezeAt(0.3);
    root->add(*bg);
    if (home) provideHomeScope(*root, home, router);
    window_->add(*root);
    window_->show_all();
    settle(400);
    return *screen_;
  }

  // Keeps the loop running for a fixed time, so timers and drawing go on, which a plain sleep
  // would prevent. The second argument is only a backstop: settle(400) ends after about 400 ms,
  // well before its limit of 1400 ms.
  void settle(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                          std::chrono::milliseconds(ms + 1000));
  }

  // A failed read is recorded as a test failure and gives a default colour, so the test goes on.
  Rgb pixelAt(Gtk::Widget& widget, int x, int y) {
    const auto pixel = uitest::WidgetPixel(widget, x, y);
    EXPECT_TRUE(pixel);
    return pixel.value_or(Rgb{});
  }

  bool capture(const std::string& name) {
    return uitest::SaveWindowPng(*window_,
                                 std::filesystem::path(KELBO_TEST_ARTEFACTS) / (name + ".png"));
  }

  // A failed ASSERT in here leaves only this helper; the calling test still runs its next lines.
  void tapSwitch() {
    screen_->killSwitchToggle().simulateTap();
    ASSERT_TRUE(toolkit::runLoopUntil([&] {
      // The equality alone proves nothing, since both sides already agree before the tap. The
      // higher call count shows that the tap has led to a new status read.
      return screen_->cubit().state().enabled == prefs->killSwitchEnabled() &&
             daemon.callCount("killSwitchStatus") > statusReads_;
    }));
    settle(400);  // the knob's slide and the status read
  }

  std::string log() const { return read(logPath()); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Declared first among these members, so it is destroyed after the others that may still talk to
  // it.
  FakeDaemon daemon;
  std::shared_ptr<tunnel_client::TunnelPlatform> previous_;
  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<testing::ScriptedRepository> repo;
  testing::ScriptedNetwork net;
  std::shared_ptr<KillSwitchService> killSwitch;
  std::shared_ptr<HomeCubit> home;
  std::shared_ptr<toolkit::Router> router = [] {
    toolkit::Router::Options o;
    o.paths = {"/home", "/settings"};
    o.initialLocation = "/home";
    return std::make_shared<toolkit::Router>(std::move(o));
  }();
  std::unique_ptr<Gtk::Window> window_;
  KillSwitchScreen* screen_ = nullptr;
  int statusReads_ = 0;
  std::unique_ptr<AppLocalizations> l10n = appStrings();
};

TEST_F(KillSwitchUi, OffThenOnWhileDisconnectedStartsAConnection) {
  KillSwitchScreen& s = show();
  EXPECT_TRUE(capture("killswitch_off"));
  EXPECT_EQ(s.statusLabel().get_text(), l10n->killSwitchDisabled());
  EXPECT_FALSE(s.noteLabel().get_visible());
  EXPECT_DOUBLE_EQ(s.killSwitchToggle().knobPosition(), 0);
  EXPECT_GT(s.statusDotColour().r, s.statusDotColour().g) << "red while off";
  // The knob is white at the bottom; the top of the track is not.
  auto& t = s.killSwitchToggle().track();
  // Both samples lie on the middle of the track, 30 pixels from an end, so the knob covers one of
  // them at rest and leaves the other showing the track.
  const Rgb bottom =
      pixelAt(t, KillSwitchToggle::kTrackWidth / 2, KillSwitchToggle::kTrackHeight - 30);
  const Rgb top = pixelAt(t, KillSwitchToggle::kTrackWidth / 2, 30);
  // The channel sum must pass 735 to count as white, and the bare track must stay below 600; the
  // gap between them keeps small drawing differences from mattering.
  EXPECT_GT(bottom.r + bottom.g + bottom.b, 3 * 245);
  EXPECT_LT(top.r + top.g + top.b, 3 * 200);

  // Taken after show(), because opening the tab may already have read the status.
  statusReads_ = daemon.callCount("killSwitchStatus");
  // The counter is not reset by the fixture, so only the difference is compared.
  const int mediumBefore = hapticCounts().medium;
  tapSwitch();
  EXPECT_TRUE(prefs->killSwitchEnabled());
  EXPECT_DOUBLE_EQ(s.killSwitchToggle().knobPosition(), 1);
  EXPECT_EQ(hapticCounts().medium, mediumBefore + 1);
  EXPECT_EQ(s.statusLabel().get_text(), l10n->killSwitchEnabled());
  EXPECT_GT(s.statusDotColour().g, s.statusDotColour().r) << "green while on";
  ASSERT_TRUE(s.noteLabel().get_visible());
  EXPECT_EQ(s.noteLabel().get_text(), l10n->killSwitchOsProtected());
  // The home holder's connect button path dialled the first server.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !repo->calls.empty(); }, 5s));
  // Exact equality also rules out a disconnect: there was no tunnel to take down first.
  EXPECT_EQ(repo->calls, std::vector<std::string>{"connect FR"});
  EXPECT_TRUE(logHas("KillSwitch: connecting — the nftables block is installed at Connect"));
  const Rgb topOn = pixelAt(t, KillSwitchToggle::kTrackWidth / 2, 30);
  const Rgb bottomOn =
      pixelAt(t, KillSwitchToggle::kTrackWidth / 2, KillSwitchToggle::kTrackHeight - 30);
  EXPECT_GT(topOn.r + topOn.g + topOn.b, 3 * 245);
  EXPECT_GT(bottomOn.g, bottomOn.r + 80) << "the on track is green";
  EXPECT_TRUE(capture("killswitch_on"));
}

TEST_F(KillSwitchUi, ChangeWithALiveTunnelReconnectsTheSelectedServer) {
  prefs->setKillSwitchEnabled(true).ignore();
  prefs->setSelectedServer(VpnServer::fromIso("JP").id()).ignore();
  // Set before show(), so the home holder starts out connected and the tap finds a live tunnel.
  repo->last = VS::connected;
  show();
  ASSERT_EQ(home->state().status, VS::connected);
  statusReads_ = daemon.callCount("killSwitchStatus");
  tapSwitch();
  EXPECT_FALSE(prefs->killSwitchEnabled());
  EXPECT_FALSE(screen_->noteLabel().get_visible());
  // The two calls can arrive apart, so the test waits for both before it checks their order.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return repo->calls.size() == 2; }, 5s));
  EXPECT_EQ(repo->calls, (std::vector<std::string>{"disconnect switch-server", "connect JP"}));
  EXPECT_TRUE(logHas("KillSwitch: reconnecting Japan to apply the new setting"));
}

TEST_F(KillSwitchUi, DaemonWithoutABlockSaysSoWhileOn) {
  prefs->setKillSwitchEnabled(true).ignore();
  // Stopped before the tab opens, so its status read finds nobody to answer. The switch is already
  // on, because the note stays hidden while it is off.
  daemon.stop();
  KillSwitchScreen& s = show();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.cubit().state().osEnforceable; }, 5s));
  // The state has changed by now; this gives the label time to follow it.
  settle(100);
  EXPECT_EQ(s.noteLabel().get_text(), l10n->killSwitchNoOsBlock());
  EXPECT_TRUE(capture("killswitch_no_block"));
}

TEST_F(KillSwitchUi, TopBarSharesThroughTheHomeHolderAndOpensSettings) {
  KillSwitchScreen& s = show();
  s.topBar().shareButton().simulatePress();
  s.topBar().shareButton().simulateRelease(true);
  // The share passes through the ports given to HomeCubit in show(), so a message here proves that
  // the tab found the holder in its scope.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !net.shared.empty(); }, 5s));
  EXPECT_EQ(net.shared.front(), l10n->homeShareMessage(Config::websiteBase()));
  s.topBar().settingsButton().simulatePress();
  s.topBar().settingsButton().simulateRelease(true);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return router->location() == "/settings"; }, 5s));
}

TEST_F(KillSwitchUi, PushSwitchAndATabWithoutAHomeHolder) {
  KillSwitchScreen& s = show(false);
  s.pushToggle().simulatePress();
  s.pushToggle().simulateRelease(true);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return prefs->killSwitchPushEnabled(); }, 5s));
  // The preference can change before the widget does, so the toggle gets time to catch up before
  // its value is read.
  settle(300);
  EXPECT_TRUE(s.pushToggle().value());

  statusReads_ = daemon.callCount("killSwitchStatus");
  tapSwitch();
  EXPECT_TRUE(logHas("KillSwitch: no HomeCubit in scope → skipping the tunnel refresh"));
  // Checked after the 400 ms at the end of tapSwitch(), so a connection started shortly after the
  // tap would show up here.
  EXPECT_TRUE(repo->calls.empty());
}

}  // namespace
}  // namespace kelbo::app
