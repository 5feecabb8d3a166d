// The account pages in a real window under a private X server: the router's pages in a stack,
// the application-wide alert and snack bar on the root overlay, text typed key by key into the
// real entries, and the identity service's double on loopback. Screenshots go to the build
// tree's artefacts folder.
#include <gtest/gtest.h>

#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/core/localization/app_strings.h"
#include "kelbo/presentation/login/account_test_fixture.h"
#include "kelbo/presentation/login/login_screen.h"
#include "kelbo/presentation/register/register_screen.h"
#include "kelbo/presentation/reset_password/reset_password_screen.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/router_view.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/presentation/widgets/snack_bar.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

// Drives the login, register and reset-password pages through real GTK widgets and checks the
// route, the visible texts, the log and the requests that result. SetUp registers the repository,
// the cubit factories and the screens; open() then builds a router and a window from them, so
// expectations about a page come after open(). Input goes in as key events, taps or simulated
// presses, and waitFor() runs the main loop until the effect shows. Tests script the identity
// double before the action that calls it, and move the test clock instead of waiting for long
// timeouts.
class AccountUi : public testing::AccountScreensFixture {
 protected:
  // Runs once, before the first test of the suite, so the tests share one GTK session and each
  // makes its own window in it.
  static void SetUpTestSuite() { ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS)); }

  void SetUp() override {
    // The base goes first because the lines below hand its repository and other collaborators on
    // to the locator.
    AccountScreensFixture::SetUp();
    getIt.registerSingleton<AuthRepository>(repo);
    // The factories build a new cubit per call and read the fixture's members at that moment
    // through `this`, so they must not be called after the fixture is gone.
    getIt.registerFactory<LoginCubit>(
        [this] { return std::make_shared<LoginCubit>(repo, urls, pipeline); });
    getIt.registerFactory<RegisterCubit>(
        [this] { return std::make_shared<RegisterCubit>(repo, analytics); });
    getIt.registerFactory<ResetPasswordCubit>(
        [this] { return std::make_shared<ResetPasswordCubit>(repo, urls); });
    // The screen registry outlives a single test, so it is emptied before the three screens are
    // registered again.
    resetScreensForTesting();
    registerLoginScreen();
    registerRegisterScreen();
    registerResetPasswordScreen();
    // Waits for the session before any page opens, so its start-up work does not mix with what a
    // test measures.
    ASSERT_TRUE(await(repo->ensureSignedIn()));
  }

  // Takes things down from the outside in: the snack bar, then the window with its widgets, then
  // the fixture's hold on the router. The loop is drained after that, so callbacks already queued
  // run while the base's collaborators still exist. The base comes last for the same reason.
  void TearDown() override {
    hideCurrentSnackBar();
    window_.reset();
    router.reset();
    toolkit::drainLoop();
    resetScreensForTesting();
    AccountScreensFixture::TearDown();
  }

  // The application's frame: the router's pages in a stack on the root overlay, at the
  // application's size (or `height` high).
  void open(const std::string& location, int height = 860) {
    toolkit::Router::Options o;
    o.paths = AppRoutes::all();
    o.initialLocation = location;
    // These two lines let an accepted link move the router by itself: the link test opens at
    // /home, hands a link to `links` and arrives at /login without a push.
    o.redirect = makeDeepLinkRedirect();
    o.refreshListenable = links;
    router = std::make_shared<toolkit::Router>(std::move(o));
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(480, height);
    // The size request is a minimum as well as a wish, so the window cannot come up smaller than
    // the height a test asked for.
    window_->set_size_request(480, height);
    auto* root = Gtk::make_managed<Gtk::Overlay>();
    // The alert's overlay is set before the view exists, so a page that raises an alert as it is
    // built already has a place for it.
    setAlertOverlay(root);
    view_ = Gtk::make_managed<RouterView>(router);
    root->add(*view_);
    window_->add(*root);
    window_->show_all();
    settle(400);
  }

  // Finds the page on top and checks its type; a mismatch is reported with the current location.
  // The reference points at the view's own screen object, so ask again after a navigation that
  // replaces the page.
  template <class S>
  S& top() {
    auto* screen = dynamic_cast<S*>(view_->currentScreen());
    EXPECT_NE(screen, nullptr) << "top page: " << router->location();
    return *screen;
  }

  // Lets the main loop run for a fixed time, for layout and animation or to give an unwanted
  // effect the chance to appear. The limit is a second longer than the wait, so settle(250) ends
  // on its own condition at 250 ms and not on the 1250 ms limit.
  void settle(int ms = 250) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                          std::chrono::milliseconds(ms + 1000));
  }
  // Polls the condition for up to ten seconds, then allows 150 ms for the layout to follow. The
  // assertion leaves only this helper on a timeout: the test is marked failed, but its next line
  // still runs.
  void waitFor(const std::function<bool()>& done) {
    ASSERT_TRUE(toolkit::runLoopUntil(done, std::chrono::seconds(10)));
    settle(150);
  }

  // One key as the keyboard sends it, through the window to the focused widget.
  void key(guint keyval) {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    // Key bindings (Return activates an entry) are matched on the hardware key code.
    guint16 keycode = 0;
    // GDK allocates this array and the caller frees it; it stays null when the keymap has no
    // entry, which g_free accepts, and the key code then stays 0.
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                          &count) &&
        count > 0) {
      keycode = static_cast<guint16>(keys[0].keycode);
    }
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      // The event owns a reference to its window and gdk_event_free() drops it, so one is added
      // here; without it the window would lose a reference with each key.
      e->key.window = GDK_WINDOW(g_object_ref(window_->get_window()->gobj()));
      // No modifier state is set, so the key value alone carries the case: the last letter of
      // "longenougH" arrives as a capital H without Shift.
      e->key.keyval = keyval;
      e->key.time = GDK_CURRENT_TIME;
      e->key.send_event = FALSE;
      e->key.hardware_keycode = keycode;
      gdk_event_set_device(e, keyboard);
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
    toolkit::drainLoop();
  }
  // Clicks into the field, then types `text` character by character.
  void type(GlassTextField& field, const std::string& text) {
    field.entry().grab_focus();
    // Focusing selects everything; a click puts the caret at the end instead.
    field.entry().set_position(-1);
    const char* p = text.c_str();
    while (*p) {
      // Steps by UTF-8 character and not by byte, so a multi-byte letter becomes one key press.
      const gunichar c = g_utf8_get_char(p);
      key(gdk_unicode_to_keyval(c));
      p = g_utf8_next_char(p);
    }
    settle(60);
  }
  void clear(GlassTextField& field) {
    field.entry().grab_focus();
    field.entry().select_region(0, -1);
    key(GDK_KEY_BackSpace);
  }

  // A widget's box in the window's coordinates.
  struct Rect {
    int x, y, width, height;
    // The first row below the box: y 100 with height 48 gives 148, so a widget starting at 148
    // touches the box without overlapping it.
    int bottom() const { return y + height; }
  };
  // Allocations of widgets in different containers may have different origins; translating to the
  // window makes two boxes comparable.
  Rect boxOf(Gtk::Widget& w) {
    int x = 0, y = 0;
    w.translate_coordinates(*window_, 0, 0, x, y);
    return Rect{x, y, w.get_allocated_width(), w.get_allocated_height()};
  }

  // Settles first so that the picture shows the finished state, then saves it as name.png and
  // returns whether that worked.
  bool capture(const std::string& name) {
    settle(200);
    return uitest::SaveWindowPng(*window_,
                                 std::filesystem::path(KELBO_TEST_ARTEFACTS) / (name + ".png"));
  }

  std::shared_ptr<toolkit::Router> router;
  std::unique_ptr<Gtk::Window> window_;
  // Owned by the root overlay as a managed widget, so it is valid only while window_ lives; open()
  // sets it anew.
  RouterView* view_ = nullptr;
  std::unique_ptr<AppLocalizations> l10n = appStrings();
};

TEST_F(AccountUi, TypingCredentialsSignsInAndGoesHome) {
  const std::string uid = identity.addAccount("me@example.com", "hunter2 pw");
  open("/home");
  auto pushed = router->push("/login");
  waitFor([&] { return router->location() == "/login"; });
  LoginScreen& s = top<LoginScreen>();
  EXPECT_FALSE(s.loginButton().isEnabled());
  EXPECT_TRUE(s.emailField().hintVisible());
  EXPECT_TRUE(capture("login_empty"));

  // A tap on the dimmed button still checks the form.
  s.loginButton().tap();
  waitFor([&] { return s.errorText().get_visible(); });
  EXPECT_EQ(s.errorText().get_text(), l10n->loginErrorEmpty());
  EXPECT_TRUE(capture("login_error_empty"));

  type(s.emailField(), "  me@example.com");
  EXPECT_FALSE(s.errorText().get_visible()) << "typing removes the error";
  // The state keeps the two leading blanks as typed, while the log line checked at the end has the
  // address without them.
  EXPECT_EQ(s.cubit().state().email, "  me@example.com");
  type(s.passwordField(), "hunter2 pw");
  EXPECT_FALSE(s.passwordField().entry().get_visibility());
  EXPECT_TRUE(s.loginButton().isEnabled());
  s.eye().tap();
  waitFor([&] { return s.passwordField().entry().get_visibility(); });
  EXPECT_FALSE(s.eye().obscured());
  EXPECT_TRUE(capture("login_filled_password_shown"));

  // "Done" on the keyboard signs in; without "return=true" it goes home over the stack.
  key(GDK_KEY_Return);
  // The stack size matters as much as the location: one entry proves that the login page was not
  // left under or over home.
  waitFor([&] { return router->location() == "/home" && router->stack().size() == 1; });
  // The caller's push completes even though the page left by going home and not by a pop.
  EXPECT_TRUE(pushed.isDone());
  EXPECT_EQ(prefs->userId(), uid);
  // Only the length of the password may reach the log: "hunter2 pw" has ten characters, counting
  // the blank.
  EXPECT_TRUE(logHas("Login: attempt me@example.com (pwdLen=10)"));
  EXPECT_FALSE(logHas("hunter2"));
}

TEST_F(AccountUi, APageLeftDuringASignInNeverNavigates) {
  const std::string uid = identity.addAccount("me@example.com", "pw-123");
  // The answer is held back until release(), which keeps the sign-in open while the test leaves
  // the page.
  identity.script("/v1/accounts:signInWithPassword", {.hold = true});
  open("/home");
  toolkit::unawaited(router->push("/login"));
  waitFor([&] { return router->location() == "/login"; });
  LoginScreen& s = top<LoginScreen>();
  type(s.emailField(), "me@example.com");
  type(s.passwordField(), "pw-123");
  s.loginButton().tap();
  waitFor([&] { return s.loginButton().isLoading(); });
  EXPECT_TRUE(capture("login_signing_in"));
  // The request must have reached the double before the page goes, otherwise the test would not
  // cover a sign-in under way.
  untilHanging(1);
  // The system's back action takes the page away; the user goes on elsewhere.
  router->pop();
  waitFor([&] { return router->location() == "/home"; });
  toolkit::unawaited(router->push("/settings"));
  waitFor([&] { return router->location() == "/settings"; });
  identity.release();
  // The sign-in still completes and stores the user; only the navigation is dropped. The pause
  // that follows gives a late move time to show.
  waitFor([&] { return prefs->userId() == uid; });
  settle(300);
  EXPECT_EQ(router->location(), "/settings") << "the sign-in finished without moving the user";
  EXPECT_EQ(router->stack().size(), 2u);
}

TEST_F(AccountUi, WrongPasswordShowsTheServiceErrorAndKeepsThePage) {
  identity.addAccount("me@example.com", "right-one");
  open("/login");
  LoginScreen& s = top<LoginScreen>();
  type(s.emailField(), "me@example.com");
  type(s.passwordField(), "wrong-one");
  s.loginButton().tap();
  waitFor([&] { return s.errorText().get_visible(); });
  // A wrong password for an existing account gives the same text as an unknown user.
  EXPECT_EQ(s.errorText().get_text(), l10n->loginErrorUserNotFound());
  EXPECT_FALSE(s.loginButton().isLoading());
  EXPECT_EQ(router->location(), "/login");
  EXPECT_TRUE(capture("login_error_user_not_found"));

  // Back with nothing below goes home.
  s.scaffold().header().backButton().simulatePress();
  s.scaffold().header().backButton().simulateRelease(true);
  waitFor([&] { return router->location() == "/home"; });
}

TEST_F(AccountUi, ALinkOpensLoginAndAFailedAutoLoginFillsTheEmailAndAlerts) {
  identity.setAutoLoginUser("link-user", "linked@example.com");
  // Holding the token request keeps the overlay up long enough to be checked and captured; the
  // refusal scripted next comes after release().
  identity.script("/mintAutoLoginToken", {.hold = true});
  identity.scriptError("/v1/accounts:signInWithCustomToken", "INVALID_CUSTOM_TOKEN");
  open("/home");
  // The desktop hands over an attribution link: the router opens the login page.
  ASSERT_TRUE(links->requestOneLink(
      *toolkit::Uri::parse("https://links.example.test/go?deep_link_sub1=link-user")));
  waitFor([&] { return router->location() == "/login"; });
  LoginScreen& s = top<LoginScreen>();
  waitFor([&] { return s.autoLoginOverlayShown(); });
  EXPECT_TRUE(capture("login_auto_login_overlay"));

  identity.release();
  waitFor([&] { return !s.autoLoginOverlayShown() && openAppAlertCard() != nullptr; });
  EXPECT_EQ(s.emailField().entry().get_text(), "linked@example.com");
  EXPECT_EQ(s.passwordField().entry().get_text(), "");
  EXPECT_TRUE(capture("login_auto_login_failed_alert"));
  openAppAlertCard()->primaryButton().simulatePress();
  openAppAlertCard()->primaryButton().simulateRelease(true);
  waitFor([&] { return openAppAlertCard() == nullptr; });
  EXPECT_EQ(router->location(), "/login");
}

TEST_F(AccountUi, AKeyboardHidesTheFooterAndATapBesideTheFieldsEndsEditing) {
  open("/login");
  LoginScreen& s = top<LoginScreen>();
  EXPECT_TRUE(s.footer().get_visible());
  // Holds the button's top edge, taken from get_y(); the comparison below uses the same edge.
  const int bottomBefore = s.loginButton().get_allocation().get_y();

  // An on-screen keyboard of 300 pixels: the column rises and the legal links give way.
  auto* root = dynamic_cast<Gtk::Widget*>(view_->get_parent());
  ASSERT_NE(root, nullptr);
  provideInsets(*root, ScreenInsets{{}, EdgeInsets{0, 0, 0, 300}});
  // Asks for a new layout pass now that the inset has changed.
  s.scaffold().queue_resize();
  waitFor([&] { return !s.footer().get_visible(); });
  settle(200);
  // The button has to rise by more than 250 of the 300 pixels: from 700 it must end above 450.
  EXPECT_LT(s.loginButton().get_allocation().get_y(), bottomBefore - 250);
  EXPECT_TRUE(capture("login_keyboard_shown"));
  provideInsets(*root, ScreenInsets{});
  s.scaffold().queue_resize();
  waitFor([&] { return s.footer().get_visible(); });

  // A press on the frame away from any control takes the focus from the field.
  s.emailField().entry().grab_focus();
  ASSERT_EQ(window_->get_focus(), &s.emailField().entry());
  Gtk::EventBox& bg = s.scaffold().background();
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(bg.get_window()->gobj()));
  press->button.button = 1;
  press->button.x = 20;
  press->button.y = bg.get_allocated_height() / 2.0;
  press->button.time = GDK_CURRENT_TIME;
  gdk_event_set_device(
      press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // Delivers the press straight to the background widget, so no hit test decides who gets it; x 20
  // at half height stands for a spot beside the fields.
  gtk_widget_event(GTK_WIDGET(bg.gobj()), press);
  gdk_event_free(press);
  settle(100);
  EXPECT_EQ(window_->get_focus(), nullptr);
}

TEST_F(AccountUi, CompactButtonBelowSevenHundredPixels) {
  // The two heights sit on either side of the limit: 699 is compact, 700 is not.
  for (const auto& [height, compact] : {std::pair{699, true}, std::pair{700, false}}) {
    open("/login", height);
    LoginScreen& s = top<LoginScreen>();
    EXPECT_EQ(window_->get_allocated_height(), height);
    EXPECT_EQ(s.loginButton().isCompact(), compact) << height;
    // The first window and its view go before open() replaces the router for the second height.
    window_.reset();
    toolkit::drainLoop();
  }
}

TEST_F(AccountUi, RegisterChecksTheFormAndLeavesWithoutAResultOnBack) {
  open("/home");
  auto pushed = router->push("/register");
  waitFor([&] { return router->location() == "/register"; });
  RegisterScreen& s = top<RegisterScreen>();
  EXPECT_TRUE(capture("register_empty"));
  type(s.emailField(), "new@example.com");
  type(s.passwordField(), "longenough");
  // Differs from the password only in the case of the last letter, so the comparison must be
  // exact. The button is enabled all the same: the mismatch is found on submit.
  type(s.confirmField(), "longenougH");
  EXPECT_TRUE(s.signUpButton().isEnabled());
  key(GDK_KEY_Return);
  waitFor([&] { return s.errorText().get_visible(); });
  EXPECT_EQ(s.errorText().get_text(), l10n->registerErrorMismatch());
  s.confirmEye().tap();
  waitFor([&] { return s.confirmField().entry().get_visibility(); });
  EXPECT_FALSE(s.passwordField().entry().get_visibility());
  EXPECT_TRUE(capture("register_mismatch"));

  s.scaffold().header().backButton().simulatePress();
  s.scaffold().header().backButton().simulateRelease(true);
  waitFor([&] { return pushed.isDone(); });
  // Leaving by back completes the push with an empty result, which a caller can tell from a
  // sign-in that returns true.
  EXPECT_EQ(pushed.get(), std::nullopt);
  EXPECT_EQ(router->location(), "/home");
  EXPECT_TRUE(logHas("Register_Skip"));
  EXPECT_FALSE(logHas("longenough"));
}

TEST_F(AccountUi, RegisterInReturnModeHandsOnTheLoginResult) {
  identity.addAccount("old@example.com", "old-password");
  open("/home");
  auto pushed = router->push("/register?return=true");
  waitFor([&] { return router->location() == "/register?return=true"; });
  RegisterScreen& reg = top<RegisterScreen>();

  // Log In, then back: the register page is there again and its link works again.
  reg.loginLink().tap();
  waitFor([&] { return router->location() == "/login?return=true"; });
  top<LoginScreen>().scaffold().header().backButton().simulatePress();
  top<LoginScreen>().scaffold().header().backButton().simulateRelease(true);
  waitFor([&] { return router->location() == "/register?return=true"; });
  // `reg` is still good here because the register page stayed on the stack beneath the login page.
  reg.loginLink().tap();
  waitFor([&] { return router->location() == "/login?return=true"; });

  LoginScreen& login = top<LoginScreen>();
  EXPECT_TRUE(login.returnsToCaller());
  type(login.emailField(), "old@example.com");
  type(login.passwordField(), "old-password");
  key(GDK_KEY_Return);
  // One sign-in closes both pages: the login result passes through the register page to the push
  // made from home, leaving a single entry.
  waitFor([&] { return pushed.isDone(); });
  ASSERT_TRUE(pushed.get().has_value());
  EXPECT_EQ(std::any_cast<bool>(*pushed.get()), true);
  EXPECT_EQ(router->location(), "/home");
  EXPECT_EQ(router->stack().size(), 1u);
}

TEST_F(AccountUi, ResetSendsTheLinkAndTheSnackBarStaysOnTheLoginPage) {
  open("/login");
  top<LoginScreen>().forgotPasswordLink().tap();
  waitFor([&] { return router->location() == "/reset-password"; });
  ResetPasswordScreen& s = top<ResetPasswordScreen>();
  EXPECT_FALSE(s.sendButton().isEnabled());
  type(s.emailField(), "who@example");
  key(GDK_KEY_Return);
  waitFor([&] { return s.errorText().get_visible(); });
  EXPECT_EQ(s.errorText().get_text(), l10n->resetErrorInvalidEmail());
  EXPECT_TRUE(capture("reset_invalid_email"));
  type(s.emailField(), ".com");
  EXPECT_FALSE(s.errorText().get_visible());
  s.sendButton().tap();
  waitFor([&] { return router->location() == "/login"; });
  EXPECT_EQ(currentSnackBarMessage(), l10n->resetSuccess());
  EXPECT_EQ(identity.requestsTo("/requestPasswordReset").at(0).json["email"], "who@example.com");
  settle(300);
  EXPECT_TRUE(capture("reset_done_snack_bar_on_login"));
  // The bar covers nothing of the sign-in page: its main button and legal links stay in view.
  LoginScreen& login = top<LoginScreen>();
  Gtk::Widget* bar = currentSnackBar();
  ASSERT_NE(bar, nullptr);
  const Rect barBox = boxOf(*bar);
  // Measured while the bar is up, to compare with the same edge after it has gone.
  const int buttonBottom = boxOf(login.loginButton()).bottom();
  for (Gtk::Widget* w :
       std::initializer_list<Gtk::Widget*>{&login.loginButton(), &login.footer()}) {
    const Rect box = boxOf(*w);
    EXPECT_LE(box.bottom(), barBox.y) << "a control reaches under the bar";
    // A hidden or collapsed widget could pass the position check by accident, so it must also be
    // mapped and have a height.
    EXPECT_TRUE(w->get_mapped());
    EXPECT_GT(box.height, 0);
  }
  // Moves the test clock by the bar's whole duration, so it expires without a real wait.
  clock.advance(kSnackBarDuration);
  EXPECT_EQ(currentSnackBarMessage(), "");
  // Once it is gone the page takes the whole height again.
  settle(300);
  EXPECT_GT(boxOf(login.loginButton()).bottom(), buttonBottom);
}

TEST_F(AccountUi, ResetWithNothingBelowGoesToLogin) {
  identity.script("/requestPasswordReset", {.hang = true});
  open("/reset-password");
  ResetPasswordScreen& s = top<ResetPasswordScreen>();
  type(s.emailField(), "who@example.com");
  s.sendButton().tap();
  waitFor([&] { return s.sendButton().isLoading(); });
  EXPECT_TRUE(capture("reset_sending"));
  // The clock may move only once the request is under way, so that the 40 seconds count against it
  // and end it as a network error.
  untilHanging(1);
  clock.advance(40s);
  waitFor([&] { return s.errorText().get_visible(); });
  EXPECT_EQ(s.errorText().get_text(), l10n->resetErrorNetwork());
  EXPECT_EQ(router->location(), "/reset-password");
  s.scaffold().header().backButton().simulatePress();
  s.scaffold().header().backButton().simulateRelease(true);
  // With nothing below, back leads from this page to login, whereas the login page goes home.
  waitFor([&] { return router->location() == "/login"; });
}

}  // namespace
}  // namespace kelbo::app
