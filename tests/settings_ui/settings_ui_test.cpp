// The settings page and the language sheet in a real window under a private X server: what a
// person sees and what a tap does, over the real account stack against the identity double on
// loopback, the real link and share services (with a recording opener and process runner),
// and screenshots written to the build tree's artefacts folder.
#include <gtest/gtest.h>

#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "kelbo/core/config/config.h"
#include "kelbo/core/links/links_test_fixture.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/localization/locale_resolution.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/data/account/account_session_service.h"
#include "kelbo/data/auth/auth_repository_impl.h"
#include "kelbo/data/auth/auth_test_fixture.h"
#include "kelbo/data/vpn/vpn2_repository_impl.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/settings/language_sheet.h"
#include "kelbo/presentation/settings/settings_screen.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/router.h"
#include "kelbo/tunnel_client/service_vpn_platform.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Id = SettingsRowId;

// Drives the settings page row by row: SetUp joins the real repositories and services to a
// loopback server and recording doubles, show() builds the page in a window, and the helpers act
// on it and run the loop before a test checks widgets, preferences, log and router. One prefs
// object serves the locator, the VPN repository and the page's cubit, and one repo serves both the
// session and the cubit. A replaced service must be in place before show(), which hands the
// pointers of that moment to a new cubit. TearDown restores the process-wide instances that SetUp
// swapped.
class SettingsUi : public testing::AuthFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS)); }

  void SetUp() override {
    AuthFixture::SetUp();
    // The default direction belongs to the whole GTK process and applyLocale changes it, so it is
    // set at both ends of a test. Otherwise a right-to-left test would decide the layout of the
    // next one.
    Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_LTR);
    prefs = std::make_shared<PreferencesDataSource>(
        PreferenceStore::Open(root() / "data/com.kelbo.app"));
    getIt.registerSingleton<PreferencesDataSource>(prefs);
    getIt.registerSingleton<AppLocaleCubit>(std::make_shared<AppLocaleCubit>());
    // The callback supplies fixed package details, but a test has to await appInfo->init() before
    // the footer can show them. Without that call the footer text stays empty.
    appInfo = std::make_shared<AppInfoService>("", "", [] {
      return base::Result<PackageInfo>(PackageInfo{"2.4.0", "318"});
    });
    getIt.registerSingleton<AppInfoService>(appInfo);
    const std::string functions = identity.url();
    auto appCheck = std::make_shared<AppCheckService>();
    repo = std::make_shared<AuthRepositoryImpl>(
        auth, std::make_shared<PasswordResetDataSource>(http, appCheck, functions),
        std::make_shared<AccountLoginLinkDataSource>(http, functions),
        std::make_shared<AutoLoginDataSource>(http, appCheck, functions));
    // The platform instance is shared by the whole process, so the old one is kept for TearDown.
    // The new one points at a socket path in the test's own folder, where the fixture starts no
    // listener.
    previousPlatform = tunnel_client::TunnelPlatform::instance();
    tunnel_client::TunnelPlatform::setInstance(std::make_shared<tunnel_client::ServiceVpnPlatform>(
        tunnel_client::UnixSocketTransport((root() / "no-daemon.sock").string())));
    vpn = std::make_shared<Vpn2RepositoryImpl>(std::make_shared<Vpn2TunnelService>(), prefs);
    // The first guard does nothing and the second returns a finished future, so signing out does
    // not wait for a tunnel. A test that needs to stop in the middle builds its own session with a
    // future it controls.
    session = std::make_shared<AccountSessionService>(
        repo, vpn,
        AccountSessionService::TunnelGuards{[] {}, [] { return toolkit::makeReadyFuture(); }},
        std::make_shared<AnalyticsService>());
    opener = std::make_shared<testing::RecordingOpener>();
    previousOpener = UrlOpener::setInstance(opener);
    // The runner only records the argument list and answers at once with a zero result and empty
    // text, so sharing starts no real process.
    share = std::make_shared<ShareService>([this](std::vector<std::string> argv) {
      processes.push_back(argv);
      return toolkit::Future<toolkit::ProcessResult>::fromValue({0, ""});
    });
    // The router begins at /home and then pushes /settings, so that the page has something below
    // it to go back to. The push is not awaited because the page stays open.
    toolkit::Router::Options o;
    o.paths = {"/", "/home", "/settings", "/register"};
    o.initialLocation = "/home";
    router = std::make_shared<toolkit::Router>(std::move(o));
    toolkit::unawaited(router->push("/settings"));
  }

  void TearDown() override {
    // Open layers are closed while the window that holds them still exists.
    if (auto* sheet = LanguageSheet::current()) sheet->dismiss();
    closeAppAlert();
    // The listener uses rootOverlay, which is destroyed with the window, so the subscription has
    // to end before the window is reset.
    localeWatch.cancel();
    window_.reset();
    settle(100);
    router.reset();
    // Work still queued in the loop runs here, while the session, the VPN repository and the
    // account repository are alive. Releasing them earlier could leave a late callback without its
    // objects.
    toolkit::drainLoop();
    Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_LTR);
    getIt.reset();
    session.reset();
    vpn.reset();
    tunnel_client::TunnelPlatform::setInstance(previousPlatform);
    UrlOpener::setInstance(previousOpener);
    repo.reset();
    AuthFixture::TearDown();
  }

  // The page in a window of the application's size, under a root that does what the
  // application's root does when the language changes.
  SettingsScreen& show() {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(480, 860);
    window_->set_size_request(480, 860);
    rootOverlay = Gtk::make_managed<Gtk::Overlay>();
    setAlertOverlay(rootOverlay);
    // The saved language is applied before the page is built, so strings and direction are right
    // from the first layout. The listener below deals with changes made while the page is open.
    applyLocale(getIt.get<AppLocaleCubit>()->state());
    localeWatch = getIt.get<AppLocaleCubit>()->stream().listen([this](const AppLocaleState& s) {
      // The new strings are attached to the root before the notice goes out, because widgets told
      // of the change look them up there.
      applyLocale(s);
      notifyLocalizationsChanged(*rootOverlay);
    });
    auto cubit = std::make_shared<SettingsCubit>(
        prefs, share, std::make_shared<UrlLauncherService>(), repo, session);
    screen_ = Gtk::make_managed<SettingsScreen>(router, cubit);
    rootOverlay->add(*screen_);
    window_->add(*rootOverlay);
    window_->show_all();
    settle(400);
    return *screen_;
  }

  // Turns the optional locale into a language code, attaches that catalogue to the root and sets
  // the direction, right to left for "ar" and "he" and left to right for the others. It needs
  // rootOverlay, so show() must have created it. A failed assertion returns from this helper only,
  // and the test goes on.
  void applyLocale(const AppLocaleState& s) {
    const std::string language = appLanguageCode(s.locale);
    auto strings = lookupAppLocalizations(Locale(language));
    ASSERT_TRUE(strings.has_value());
    provideLocalizations(*rootOverlay,
                         std::shared_ptr<const AppLocalizations>(std::move(*strings)));
    Gtk::Widget::set_default_direction(language == "ar" || language == "he" ? Gtk::TEXT_DIR_RTL
                                                                            : Gtk::TEXT_DIR_LTR);
  }

  // Keeps the loop running for the whole time asked, since the condition turns true only at the
  // deadline. The extra second is an upper limit: settle(300) normally ends soon after 300 ms, and
  // the loop's own timeout is 1300 ms.
  void settle(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                          std::chrono::milliseconds(ms + 1000));
  }

  bool capture(const std::string& name) {
    return uitest::SaveWindowPng(*window_,
                                 std::filesystem::path(KELBO_TEST_ARTEFACTS) / (name + ".png"));
  }

  // Labels in row order from the section at index 2, the General one. at() throws if the page has
  // fewer sections, so a changed page fails here instead of reading past the end.
  std::vector<std::string> generalLabels() {
    std::vector<std::string> out;
    for (SettingsRow* r : screen_->sections().at(2)->card().rows()) out.push_back(r->label());
    return out;
  }

  // Taps a row, lets the page react.
  void tap(Id id) {
    SettingsRow* r = screen_->row(id);
    // The assertion leaves only this helper when the row is absent; the test itself carries on
    // with its next line.
    ASSERT_NE(r, nullptr);
    r->simulateTap();
    settle(300);
  }

  // Returns after 400 ms of loop time, which lets an alert close or a route change finish. Callers
  // rely on this when they check openAppAlertCard() or the location straight afterwards.
  void press(PressableScale& button) {
    button.simulatePress();
    button.simulateRelease(true);
    settle(400);
  }

  // Scrolls the page to its end, where the last rows are.
  void scrollToEnd() {
    auto adj = screen_->scroller().get_vadjustment();
    // An adjustment's largest value is its upper bound less the visible page. With content 1400
    // high and 860 visible, the end is at 540.
    adj->set_value(adj->get_upper() - adj->get_page_size());
    settle(200);
  }

  // As the register screen's steps leave it: the e-mail stored, the account registered.
  void registerAccount(const std::string& email) {
    ASSERT_TRUE(prefs->setEmail(email).isDone());
    // The account is signed in before it is registered, and a failed sign-in stops the helper
    // here. It can be called before show() or while the page is open.
    ASSERT_TRUE(await(repo->ensureSignedIn()));
    await(repo->register_(email, "secret-pw"));
    settle(100);
  }

  // A press of the pointer at (x, y) of the window, delivered to the layer on top of the root.
  void pressOnTopLayer(int x, int y) {
    // The overlay's last child is the layer added last, which is the alert's while one is open.
    // The event goes straight to that widget, so no hit test chooses the target.
    Gtk::Widget* top = rootOverlay->get_children().back();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    // Without g_object_ref the real window would lose one it still needs.
    event->button.window = GDK_WINDOW(g_object_ref(window_->get_window()->gobj()));
    event->button.button = 1;
    event->button.x = x;
    event->button.y = y;
    event->button.time = GDK_CURRENT_TIME;
    // A hand-made event carries no device, and GTK's gesture handling asks for one, so the seat's
    // pointer is set before delivery.
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(GTK_WIDGET(top->gobj()), event);
    gdk_event_free(event);
    settle(400);
  }

  // Reads the strings in force on the page, so it needs show() first. Fetch it again after a
  // language change instead of keeping the reference, because applyLocale attaches a new
  // catalogue.
  const AppLocalizations& l10n() { return l10nOf(*screen_); }

  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<AppInfoService> appInfo;
  std::shared_ptr<AuthRepositoryImpl> repo;
  std::shared_ptr<tunnel_client::TunnelPlatform> previousPlatform;
  std::shared_ptr<Vpn2RepositoryImpl> vpn;
  std::shared_ptr<AccountSessionService> session;
  std::shared_ptr<testing::RecordingOpener> opener;
  std::shared_ptr<UrlOpener> previousOpener;
  // One entry for each process the share service asked for, holding its full argument list.
  std::vector<std::vector<std::string>> processes;
  std::shared_ptr<ShareService> share;
  std::shared_ptr<toolkit::Router> router;
  toolkit::StreamSubscription localeWatch;
  std::unique_ptr<Gtk::Window> window_;
  // This pointer and screen_ refer to managed widgets owned through window_. Both are stale once
  // the window is reset, until show() sets them again.
  Gtk::Overlay* rootOverlay = nullptr;
  SettingsScreen* screen_ = nullptr;
};

// No account is registered, so the header falls back to "U" without an e-mail, and Create account
// stands where a registered user sees Log out.
TEST_F(SettingsUi, AnAnonymousAccountSeesTheInitialUAndCreateAccount) {
  SettingsScreen& s = show();
  EXPECT_TRUE(capture("settings_anonymous"));
  EXPECT_EQ(s.headerCard().initial(), "U");
  EXPECT_EQ(s.headerCard().emailText(), std::nullopt);
  ASSERT_EQ(s.sections().size(), 3u);
  EXPECT_EQ(s.sections()[0]->title(), "VPN");
  EXPECT_EQ(s.sections()[1]->title(), l10n().settingsSectionAccount());
  EXPECT_EQ(s.sections()[2]->title(), l10n().settingsSectionGeneral());
  EXPECT_EQ(generalLabels(),
            (std::vector<std::string>{l10n().settingsLanguage(), l10n().settingsShareApp(),
                                      l10n().settingsRateUs(), l10n().settingsPrivacyPolicy(),
                                      l10n().settingsTermsOfUse(), l10n().settingsEmailSupport(),
                                      l10n().settingsShareLogs(), l10n().settingsCreateAccount(),
                                      l10n().settingsDeleteData()}));
  EXPECT_EQ(s.row(Id::logOut), nullptr);
  EXPECT_FALSE(s.row(Id::autoConnect)->tappable()) << "the switch is the only target";
  EXPECT_FALSE(s.row(Id::autoConnect)->showsChevron());
  EXPECT_TRUE(s.row(Id::rateUs)->showsChevron());
  EXPECT_EQ(s.languageValue(), l10n().settingsLanguageSystemDefault());
  EXPECT_EQ(s.footer().text(), std::nullopt) << "no version read yet";
  scrollToEnd();
  EXPECT_TRUE(capture("settings_anonymous_end"));

  tap(Id::createAccount);
  EXPECT_EQ(router->location(), "/register");
}

TEST_F(SettingsUi, ARegisteredAccountSeesItsEmailLogOutAndTheVersion) {
  // The package details are read before the page is built, so the footer has "2.4.0" and "318" to
  // put together.
  toolkit::testing::await(appInfo->init());
  registerAccount("émile@example.org");
  SettingsScreen& s = show();
  // The first letter takes two bytes in UTF-8, so this holds only if the initial is cut and
  // upper-cased as a whole character and not as a byte.
  EXPECT_EQ(s.headerCard().initial(), "É");
  EXPECT_EQ(s.headerCard().emailText(), "émile@example.org");
  const auto labels = generalLabels();
  // Guards the index below: size() is unsigned, so with one label size() - 2 would wrap round to a
  // huge number.
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[labels.size() - 2], l10n().settingsLogOut());
  EXPECT_EQ(labels.back(), l10n().settingsDeleteData());
  EXPECT_EQ(s.row(Id::createAccount), nullptr);
  EXPECT_EQ(s.footer().text(), "Version 2.4.0 (318)");
  scrollToEnd();
  EXPECT_TRUE(capture("settings_registered"));
}

TEST_F(SettingsUi, ARegistrationWhileOpenSwapsTheAccountRowsInPlace) {
  SettingsScreen& s = show();
  ASSERT_NE(s.row(Id::createAccount), nullptr);
  registerAccount("new@example.org");
  // The change reaches the page through the loop, so the test waits up to five seconds for the new
  // row. The same page reference is used throughout, which shows that the rows change without a
  // new visit.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.row(Id::logOut) != nullptr; }, 5s));
  EXPECT_EQ(s.row(Id::createAccount), nullptr);
  EXPECT_EQ(s.headerCard().initial(), "N");
  EXPECT_EQ(s.headerCard().emailText(), "new@example.org");
  EXPECT_EQ(router->location(), "/settings");
}

TEST_F(SettingsUi, AutoConnectSwitchShowsAndStoresTheChoice) {
  SettingsScreen& s = show();
  // The row itself takes no taps, so the test has to find the switch at its end and press that.
  // The cast gives null if the end element is something else.
  auto* toggle = dynamic_cast<AppToggle*>(s.row(Id::autoConnect)->endElement());
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->value());
  press(*toggle);
  EXPECT_TRUE(toggle->value());
  EXPECT_TRUE(prefs->autoConnectWifi());
}

TEST_F(SettingsUi, LogOutAsksFirstAndCancelOrTheScrimChangeNothing) {
  registerAccount("me@example.org");
  SettingsScreen& s = show();
  scrollToEnd();
  tap(Id::logOut);
  AppAlert* card = openAppAlertCard();
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(capture("settings_logout_confirm"));
  ASSERT_NE(card->secondaryButton(), nullptr);
  press(*card->secondaryButton());
  EXPECT_EQ(openAppAlertCard(), nullptr);
  EXPECT_FALSE(s.cubit().state().loggingOut);

  // A tap on the scrim, outside the card, closes it as well.
  tap(Id::logOut);
  ASSERT_NE(openAppAlertCard(), nullptr);
  pressOnTopLayer(5, 5);
  ASSERT_TRUE(toolkit::runLoopUntil([] { return openAppAlertCard() == nullptr; }, 5s));
  EXPECT_FALSE(s.cubit().state().loggingOut);
  // The session file is still there after both ways of closing the alert, so neither of them
  // signed the account out.
  EXPECT_TRUE(fs::exists(sessionFile()));

  tap(Id::logOut);
  // The card is fetched again because the earlier pointer belonged to an alert that has since
  // closed.
  card = openAppAlertCard();
  ASSERT_NE(card, nullptr);
  press(card->primaryButton());
  // Signing out finishes asynchronously and ends with the move to "/", so the log, the file and
  // the stored e-mail are checked only after that.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return router->location() == "/"; }, 10s));
  EXPECT_TRUE(logHas("logOut: auth cleared → Splash (new anonymous user)"));
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_EQ(prefs->email(), std::nullopt);
}

// The first widget at or under `root` laid out at exactly `side` by `side`.
Gtk::Widget* WidgetOfSide(Gtk::Widget& root, int side) {
  // The search goes from parent to child and returns the first match, so the outermost widget of
  // that size wins. A widget that is not mapped cannot match, as it is not on screen, but its
  // children are still searched.
  if (root.get_mapped() && root.get_allocated_width() == side &&
      root.get_allocated_height() == side) {
    return &root;
  }
  if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : c->get_children()) {
      if (Gtk::Widget* found = WidgetOfSide(*child, side)) return found;
    }
  }
  return nullptr;
}

// All three channels must be above 230, which leaves room for blending at edges. A pixel that
// could not be read arrives as -1 in each channel and so does not count as white.
bool Whitish(const uitest::Rgb& p) { return p.r > 230 && p.g > 230 && p.b > 230; }

TEST_F(SettingsUi, TheLogOutIconShowsItsSymbolInTheRowAndInTheConfirmation) {
  registerAccount("me@example.org");
  SettingsScreen& s = show();
  scrollToEnd();
  // The icon is a white disc with the power symbol cut out of it: tinted white, the symbol
  // must still show what lies behind the disc. Points in the icon's 24-unit design box: on the
  // symbol's upright stroke, and on the disc away from the symbol.
  struct Where {
    const char* name;
    std::function<Gtk::Widget*()> tile;  // the tile the icon sits centred on
    int tileSide;
    int iconSide;
  };
  const Where places[] = {
      {"the row", [&] { return WidgetOfSide(*s.row(Id::logOut), 32); }, 32, 18},
      {"the confirmation",
       [] {
         AppAlert* card = openAppAlertCard();
         return card ? WidgetOfSide(*card, 56) : nullptr;
       },
       56, 32},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    // The alert is opened only when its turn comes, after the row has been measured, and before
    // tile() looks for the card.
    if (std::string(place.name) == "the confirmation") tap(Id::logOut);
    Gtk::Widget* tile = place.tile();
    ASSERT_NE(tile, nullptr);
    // Maps design points to tile pixels. For the row, the unit is 18 / 24 = 0.75 and the origin
    // (32 - 18) / 2 = 7, so the disc point (5, 17) lands on pixel (10, 19) and the stroke point
    // (12, 9) on (16, 13), with fractions cut off.
    const double unit = place.iconSide / 24.0;
    const int origin = (place.tileSide - place.iconSide) / 2;
    auto at = [&](double x, double y) {
      return uitest::WidgetPixel(*tile, origin + static_cast<int>(x * unit),
                                 origin + static_cast<int>(y * unit))
          .value_or(uitest::Rgb{-1, -1, -1});
    };
    EXPECT_TRUE(Whitish(at(5, 17))) << "the disc";
    const uitest::Rgb stroke = at(12, 9);
    EXPECT_FALSE(Whitish(stroke)) << "the symbol's stroke is " << stroke.r << "," << stroke.g << ","
                                  << stroke.b;
  }
  EXPECT_TRUE(capture("settings_logout_icon_confirm"));
}

TEST_F(SettingsUi, WhileLoggingOutTheRowShowsTheRingAndIgnoresTaps) {
  registerAccount("me@example.org");
  // Hold the sign-out's tunnel step so the busy state can be looked at.
  toolkit::Completer<void> hold;
  // The replacement has to be made before show(), since the cubit takes the session when it is
  // built. The second guard returns a future that stays open until hold.complete(), so signing out
  // stops at that step.
  session = std::make_shared<AccountSessionService>(
      repo, vpn, AccountSessionService::TunnelGuards{[] {}, [&] { return hold.future(); }},
      std::make_shared<AnalyticsService>());
  SettingsScreen& held = show();
  scrollToEnd();
  tap(Id::logOut);
  press(openAppAlertCard()->primaryButton());
  SettingsRow* busy = held.row(Id::logOut);
  ASSERT_NE(busy, nullptr);
  EXPECT_TRUE(busy->showsProgress());
  EXPECT_FALSE(busy->tappable());
  EXPECT_TRUE(capture("settings_logging_out"));
  // A tap on the busy row must not open another confirmation, which would allow a second sign-out
  // to start during the first.
  busy->simulateTap();
  settle(200);
  EXPECT_EQ(openAppAlertCard(), nullptr) << "no second confirmation";
  // Releases the held step, and the wait below lets the sign-out run to its end while the local
  // completer still exists.
  hold.complete();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return router->location() == "/"; }, 10s));
}

TEST_F(SettingsUi, DeleteAllDataConfirmedEmptiesThePreferencesAndGoesToTheStart) {
  registerAccount("me@example.org");
  // Sets the onboarding flag first, so that finding it false afterwards proves it was cleared and
  // not merely unset from the start.
  ASSERT_TRUE(prefs->setOnboarded().isDone());
  show();
  scrollToEnd();
  tap(Id::deleteData);
  AppAlert* card = openAppAlertCard();
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(capture("settings_delete_confirm"));
  press(card->primaryButton());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return router->location() == "/"; }, 10s));
  EXPECT_FALSE(prefs->isOnboarded());
  EXPECT_EQ(prefs->email(), std::nullopt);
  EXPECT_FALSE(fs::exists(sessionFile()));
  // The diagnostic log is meant to outlast the deletion of the user's data.
  EXPECT_TRUE(fs::exists(logPath()));
}

TEST_F(SettingsUi, ADeletionThatLeavesDataBehindIsReportedAndCanBeRetried) {
  // The session folder is a link into the user's documents, which are never touched.
  const fs::path documents = root() / "home/Documents";
  fs::create_directories(documents);
  fs::create_directories(root() / "data");
  fs::create_directory_symlink(documents, root() / "data/kelbo");
  SettingsScreen& s = show();
  scrollToEnd();
  tap(Id::deleteData);
  press(openAppAlertCard()->primaryButton());
  // The confirmation was closed by the press above, so the alert waited for here is the one that
  // reports the failure.
  ASSERT_TRUE(toolkit::runLoopUntil([] { return openAppAlertCard() != nullptr; }, 10s));
  settle(300);
  EXPECT_TRUE(capture("settings_delete_failed"));
  EXPECT_EQ(router->location(), "/settings");
  EXPECT_FALSE(s.cubit().state().deleting);
  ASSERT_NE(s.row(Id::deleteData), nullptr);
  EXPECT_TRUE(s.row(Id::deleteData)->tappable());
  EXPECT_TRUE(logHas("deleteAllData: could not remove " + (root() / "data/kelbo").string()));

  // fs::remove takes away the link itself and leaves the folder it points to. With the obstacle
  // gone, the second attempt can finish.
  fs::remove(root() / "data/kelbo");
  press(openAppAlertCard()->primaryButton());  // "Try again"
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return router->location() == "/"; }, 10s));
}

TEST_F(SettingsUi, RowsOpenTheirPagesAndShareFromWhereTheyWereTapped) {
  registerAccount("me@example.org");
  SettingsScreen& s = show();
  tap(Id::rateUs);
  tap(Id::privacyPolicy);
  tap(Id::termsOfUse);
  tap(Id::emailSupport);
  tap(Id::shareApp);
  // All five openings are awaited together, and the indexes below follow the order of the taps, so
  // moving a tap means moving its check.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return opener->calls.size() == 5; }, 5s));
  EXPECT_EQ(opener->calls[0].url, Config::websiteBase());
  EXPECT_EQ(opener->calls[1].url, Config::privacyPolicyUrl("en"));
  EXPECT_EQ(opener->calls[2].url, Config::termsOfUseUrl("en"));
  EXPECT_EQ(opener->calls[3].url, Config::supportMailto());
  EXPECT_EQ(opener->calls[4].url, mailtoWithBody(l10n().homeShareMessage(Config::websiteBase())));

  tap(Id::manageAccount);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return opener->calls.size() == 6; }, 5s));
  // rfind with position 0 matches only at the start, so this is a prefix test. The token after the
  // prefix differs from run to run and is left out.
  EXPECT_EQ(opener->calls[5].url.rfind(Config::manageAccountUrl("en") + "?loginToken=", 0), 0u);
  EXPECT_FALSE(s.row(Id::manageAccount)->showsProgress());

  tap(Id::shareLogs);
  // Sharing the logs goes through the process runner and not the opener, so it is counted in
  // processes.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return processes.size() == 1; }, 5s));
  EXPECT_TRUE(logHas("T4R-176: Share Logs tapped (origin=true)"));
}

TEST_F(SettingsUi, TheManageAccountRowWaitsWithARingWhileTheTokenIsMinted) {
  registerAccount("me@example.org");
  SettingsScreen& s = show();
  // The server holds back its answer to this path until release(), so the loading state lasts long
  // enough to be checked.
  identity.script("/mintAccountLoginToken", {.hold = true});
  tap(Id::manageAccount);
  // Waits until the request has reached the server, so the ring is examined while the page is
  // really waiting for an answer.
  untilHanging(1);
  settle(200);
  EXPECT_TRUE(s.row(Id::manageAccount)->showsProgress());
  EXPECT_FALSE(s.row(Id::manageAccount)->tappable());
  EXPECT_TRUE(capture("settings_manage_account_loading"));
  identity.release();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return opener->calls.size() == 1; }, 5s));
  settle(200);
  EXPECT_TRUE(s.row(Id::manageAccount)->tappable());
}

TEST_F(SettingsUi, TheLanguageSheetSwitchesTheApplicationAtOnce) {
  SettingsScreen& s = show();
  // The fixture does not reset this counter, so the test compares with the value before the tap
  // and not with zero.
  const int lightBefore = hapticCounts().light;
  tap(Id::language);
  LanguageSheet* sheet = LanguageSheet::current();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(hapticCounts().light, lightBefore + 2) << "the row's press, then the sheet's own";
  EXPECT_EQ(sheet->title(), l10n().settingsLanguageSheetTitle());
  // The device entry comes first and 48 languages follow, so a tile's index equals the language's
  // place counted from one.
  ASSERT_EQ(sheet->tiles().size(), 49u);
  EXPECT_EQ(sheet->tiles()[0]->label(), l10n().settingsLanguageSystemDefault());
  EXPECT_EQ(sheet->tiles()[1]->label(), "English");
  EXPECT_EQ(sheet->tiles()[48]->label(), "ไทย");
  EXPECT_EQ(sheet->selectedIndex(), 0u) << "the device entry while nothing is chosen";
  const int windowHeight = window_->get_allocated_height();
  // The panel may take at most three quarters of the window, with one pixel allowed for rounding.
  // In a window 860 high that is 645 + 1 = 646.
  EXPECT_LE(sheet->panel().get_allocated_height(), windowHeight * 3 / 4 + 1);
  EXPECT_TRUE(capture("language_sheet"));

  // Deutsch is the 13th language.
  ASSERT_EQ(sheet->tiles()[13]->label(), "Deutsch");
  sheet->tiles()[13]->simulateTap();
  settle(400);
  // The sheet closes once a language is chosen, so the old sheet pointer is not used after this.
  // The next opening asks LanguageSheet::current() again.
  EXPECT_EQ(LanguageSheet::current(), nullptr);
  EXPECT_EQ(prefs->appLocaleCode(), "de");
  EXPECT_EQ(s.languageValue(), "Deutsch");
  auto de = *lookupAppLocalizations(Locale("de"));
  EXPECT_EQ(s.sections()[2]->title(), de->settingsSectionGeneral());
  EXPECT_EQ(generalLabels().front(), de->settingsLanguage());
  EXPECT_TRUE(capture("settings_de"));

  tap(Id::language);
  ASSERT_NE(LanguageSheet::current(), nullptr);
  EXPECT_EQ(LanguageSheet::current()->selectedIndex(), 13u);
  EXPECT_EQ(LanguageSheet::current()->title(), de->settingsLanguageSheetTitle());
  LanguageSheet::current()->tiles()[0]->simulateTap();
  settle(400);
  // Choosing the first tile removes the stored code instead of saving one, so the application
  // follows the device again.
  EXPECT_EQ(prefs->appLocaleCode(), std::nullopt);
  EXPECT_EQ(getIt.get<AppLocaleCubit>()->state().locale, std::nullopt);
}

TEST_F(SettingsUi, ArabicLaysThePageOutRightToLeft) {
  SettingsScreen& s = show();
  tap(Id::language);
  ASSERT_NE(LanguageSheet::current(), nullptr);
  ASSERT_EQ(LanguageSheet::current()->tiles()[2]->label(), "العربية");
  LanguageSheet::current()->tiles()[2]->simulateTap();
  settle(500);
  auto ar = *lookupAppLocalizations(Locale("ar"));
  EXPECT_EQ(s.languageValue(), "العربية");
  EXPECT_EQ(s.sections()[1]->title(), ar->settingsSectionAccount());
  EXPECT_EQ(s.get_direction(), Gtk::TEXT_DIR_RTL);
  // The icon tile sits at the right edge, the chevron at the left and mirrored.
  SettingsRow* rate = s.row(Id::rateUs);
  auto* chevron = dynamic_cast<DirectionalFlip*>(rate->endElement());
  ASSERT_NE(chevron, nullptr);
  EXPECT_TRUE(chevron->mirrored());
  int cx = 0, cy = 0;
  // Converts the chevron's top-left corner into the row's coordinates. In a row 440 wide, a cx
  // below 220 puts that corner in the left half.
  chevron->translate_coordinates(*rate, 0, 0, cx, cy);
  EXPECT_LT(cx, rate->get_allocated_width() / 2);
  EXPECT_TRUE(capture("settings_ar_rtl"));
  tap(Id::language);
  ASSERT_NE(LanguageSheet::current(), nullptr);
  EXPECT_EQ(LanguageSheet::current()->selectedIndex(), 2u);
  EXPECT_TRUE(capture("language_sheet_ar_rtl"));
}

TEST(LanguageOptions, EveryDisplayLanguageOnceWithItsCatalog) {
  std::set<std::string_view> codes;
  for (std::size_t i = 0; i < kLanguageOptions.size(); ++i) {
    const auto& option = kLanguageOptions[i];
    // The two lists must keep the same order, because they are compared index by index. Adding a
    // language to only one of them, or in a different place, fails here.
    EXPECT_EQ(option.code, Config::kSiteLanguageCodes[i]) << i;
    // insert reports false in second when the code is already in the set, which is how a duplicate
    // is caught.
    EXPECT_TRUE(codes.insert(option.code).second) << option.code;
    EXPECT_TRUE(lookupAppLocalizations(Locale(option.code)).has_value()) << option.code;
    EXPECT_FALSE(option.name.empty());
  }
}

TEST_F(SettingsUi, RetiredCodesFindTheirLanguageAndUnknownOnesShowTheirCode) {
  // Restored before show(), so the page opens with the saved code in force and no change of
  // language takes place while it is open.
  getIt.get<AppLocaleCubit>()->restoreSaved("iw");
  SettingsScreen& s = show();
  EXPECT_EQ(languageDisplayName(s, Locale("iw")), "עברית");
  // A code without an entry in the list is shown as it is, so the user sees "yi" and not an empty
  // value.
  EXPECT_EQ(languageDisplayName(s, Locale("yi")), "yi");
  EXPECT_EQ(languageDisplayName(s, std::nullopt), l10n().settingsLanguageSystemDefault());
  EXPECT_EQ(s.languageValue(), "עברית");
  tap(Id::language);
  ASSERT_NE(LanguageSheet::current(), nullptr);
  EXPECT_EQ(LanguageSheet::current()->selectedIndex(), 3u) << "the \"he\" entry";
  EXPECT_TRUE(capture("language_sheet_he"));
}

TEST_F(SettingsUi, BackPopsOrGoesHomeWhenThereIsNothingBelow) {
  SettingsScreen& s = show();
  press(s.header().backButton());
  EXPECT_EQ(router->location(), "/home");
  // One entry left means the settings page was popped; a second /home pushed on top would also
  // show the right location but leave a longer stack.
  EXPECT_EQ(router->stack().size(), 1u);

  // Opened by a link: nothing below it.
  router->go("/settings");
  // The first page is destroyed with its window, so s must not be used from here on. show() then
  // builds a second page on the same router.
  window_.reset();
  SettingsScreen& alone = show();
  press(alone.header().backButton());
  EXPECT_EQ(router->location(), "/home");
}

// In the languages whose scripts are furthest from Latin the page is in that language, no label
// shows an empty box, and a screenshot is kept for a person to look at.
TEST_F(SettingsUi, LegibleInEveryScript) {
  for (std::string_view code : uitest::kScriptSampleLanguages) {
    SCOPED_TRACE(std::string(code));
    getIt.get<AppLocaleCubit>()->restoreSaved(std::string(code));
    SettingsScreen& s = show();
    EXPECT_EQ(l10nOf(s).catalogLocale(), code);
    EXPECT_EQ(uitest::TextsWithMissingGlyphs(*window_), std::vector<std::string>{});
    EXPECT_TRUE(capture("settings_" + std::string(code)));
    // The next turn of the loop restores another language, which would reach this listener after
    // its root overlay is gone. It is therefore cancelled before the window is reset.
    localeWatch.cancel();
    window_.reset();
    settle(100);
  }
}

}  // namespace
}  // namespace kelbo::app
