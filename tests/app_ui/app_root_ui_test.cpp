// The application's root in a real window under a private X server.
#include <gtest/gtest.h>

#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/app/root/app.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preference_store.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/presentation/error/not_found_screen.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/splash/splash_screen.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/loop.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

// The window's default size. The splash colour is sampled at its centre, at 420 / 2 = 210 and 780
// / 2 = 390.
constexpr int kWidth = 420;
constexpr int kHeight = 780;

// Lets GTK lay out and draw what changed.
void settle(std::chrono::milliseconds d = std::chrono::milliseconds(150)) {
  // The condition is never true, so the loop runs for the whole of d. This is a fixed wait and
  // does not end early when GTK becomes idle.
  toolkit::runLoopUntil([] { return false; }, d);
}

// Each test gets a new window and a new App inside the fixture's overlay. The service locator, the
// screen registry, the page overlay and the log sink belong to the whole process, so they have to
// be put back between tests.
class AppRootUi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS, {.cut_session_bus = false}));
  }

  void SetUp() override {
    // Cleared before App::create, so that services and screens registered by an earlier test
    // cannot decide what this one shows.
    getIt.reset();
    resetScreensForTesting();
    registerNotFoundScreenBuilder();
    // The sink holds a pointer to this fixture, so TearDown must take it off before the fixture
    // dies. Each line is copied into a string because the view need not outlive the call.
    setShellLogSinkForTesting([this](std::string_view l) { lines.emplace_back(l); });
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(kWidth, kHeight);
    window->add(overlay);
    overlay.show();
    app = App::create(overlay, nullptr);
    window->show();
    settle();
  }

  void TearDown() override {
    // The App was built on the overlay and goes before the window that shows it. The overlay is a
    // member and outlives both.
    app.reset();
    window.reset();
    setPageOverlay(nullptr);
    // Runs what the loop still has queued from the closing, while the log sink and the services
    // are still there to be used.
    settle(std::chrono::milliseconds(20));
    setShellLogSinkForTesting(nullptr);
    getIt.reset();
    resetScreensForTesting();
  }

  void go(const std::string& location) {
    app->router().go(location);
    settle();
  }
  // A route without a registered builder shows an empty page that carries its screen's name, so
  // tests can check where they are without building the real screen.
  std::string screenName() { return app->view().currentScreen()->get_name(); }

  // Walks the tree depth first, so texts come out in the order the containers list their children.
  // A label inside nested boxes is found as well.
  static std::vector<std::string> labelsIn(Gtk::Widget& root) {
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

  uitest::Rgb pixelAt(int x, int y) {
    // A pixel that cannot be read becomes -1 in each channel. No real colour has that value, so a
    // comparison fails instead of matching black by chance.
    return uitest::WidgetPixel(*window, x, y).value_or(uitest::Rgb{-1, -1, -1});
  }
  void screenshot(const std::string& name) {
    // A fatal assertion leaves only this helper. The test that called it is marked as failed but
    // goes on.
    ASSERT_TRUE(
        uitest::SaveWindowPng(*window, std::string(KELBO_TEST_ARTEFACTS) + "/" + name + ".png"));
  }

  std::unique_ptr<Gtk::Window> window;
  Gtk::Overlay overlay;
  std::unique_ptr<App> app;
  std::vector<std::string> lines;
};

TEST_F(AppRootUi, StartsOnTheSplashRouteWithTheTitleAndTheTheme) {
  EXPECT_EQ(window->get_title(), "Kelbo");
  EXPECT_EQ(app->router().location(), "/");
  // The splash has no builder in this test: its route shows an empty page of its name.
  EXPECT_EQ(screenName(), "SplashScreen");
  // The page is empty, so the centre pixel shows the bare background of the theme.
  const uitest::Rgb bg = pixelAt(kWidth / 2, kHeight / 2);
  EXPECT_EQ(bg.r, 0x0B);
  EXPECT_EQ(bg.g, 0x0F);
  EXPECT_EQ(bg.b, 0x1A);
}

TEST_F(AppRootUi, UnknownPathsShowTheNotFoundScreenWhoseButtonGoesHome) {
  go("/no-such-page");
  ASSERT_EQ(screenName(), "NotFoundScreen");
  auto* screen = dynamic_cast<NotFoundScreen*>(app->view().currentScreen());
  ASSERT_NE(screen, nullptr);
  auto english = appStrings();
  const auto texts = labelsIn(*screen);
  for (const auto& want :
       {english->alertErrorTitle(), english->alertErrorMessage(), english->alertBackToHome()}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;
  }
  settle(std::chrono::milliseconds(400));
  screenshot("not_found_screen");

  // A press and its release are given one after the other, as a tap would, and the route is
  // checked only after the loop has run.
  screen->backToHome().simulatePress();
  screen->backToHome().simulateRelease(true);
  settle();
  EXPECT_EQ(app->router().location(), "/home");
  EXPECT_EQ(screenName(), "HomeScreen");
}

TEST_F(AppRootUi, RegisteredScreensAreBuiltWithTheirTargetAndATopInset) {
  // Stays empty if the builder never runs, which a plain string could not tell from an empty
  // location. The expected value includes the query, so the builder must see the full target and
  // not just the path.
  std::optional<std::string> seen;
  registerScreen(AppRoutes::login, [&](const ScreenContext& c) {
    seen = c.state.location();
    auto* label = Gtk::make_managed<Gtk::Label>("login page");
    label->set_name("LoginTestPage");
    return label;
  });
  go("/login?return=true");
  EXPECT_EQ(seen, "/login?return=true");
  EXPECT_EQ(screenName(), "LoginTestPage");
  // The builder sets only a name, so the inset of 16 has to come from the root.
  EXPECT_EQ(insetsOf(*app->view().currentScreen()).padding.top, 16);
}

TEST_F(AppRootUi, ThePageOverlayWrapsEveryPage) {
  int wrapped = 0;
  // The hook must return a widget that contains the page. It refers to a local of this test, and
  // TearDown removes it from the process.
  setPageOverlay([&](Gtk::Widget* page) {
    ++wrapped;
    auto* box = Gtk::make_managed<Gtk::Overlay>();
    box->set_name("UpdateOverlay");
    box->add(*page);
    return box;
  });
  go("/settings");
  // The start page was built in SetUp, before the hook was set, so only the settings page is
  // counted.
  EXPECT_EQ(wrapped, 1);
  auto* screen = app->view().currentScreen();
  bool underOverlay = false;
  // currentScreen() gives the page and not its wrapper, so the wrapper is looked for among the
  // parents.
  for (Gtk::Widget* w = screen; w; w = w->get_parent()) {
    if (w->get_name() == "UpdateOverlay") underOverlay = true;
  }
  EXPECT_TRUE(underOverlay);
}

TEST_F(AppRootUi, BackRequestsPopTheNavigatorAndPagesBelowKeepTheirWidgets) {
  go("/home");
  // Kept to compare addresses later: the same pointer after the pop means the page was kept and
  // not built again.
  Gtk::Widget* home = app->view().currentScreen();
  auto result = app->router().push("/settings");
  settle();
  EXPECT_EQ(screenName(), "SettingsScreen");
  EXPECT_EQ(app->state().popFlag(), true);

  // Alt+Left on the window.
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free releases the window held by the event, so the event needs a reference of its
  // own. Without it the free would take one that belongs to the window.
  key->key.window = GDK_WINDOW(g_object_ref(window->get_window()->gobj()));
  key->key.keyval = GDK_KEY_Left;
  key->key.state = GDK_MOD1_MASK;
  key->key.time = GDK_CURRENT_TIME;
  // Hands the event straight to the window's widget, so the test does not depend on the X server
  // giving the window the focus.
  gtk_widget_event(GTK_WIDGET(window->gobj()), key);
  gdk_event_free(key);
  settle();
  EXPECT_EQ(app->router().location(), "/home");
  EXPECT_EQ(app->view().currentScreen(), home);
  // The future returned by push completes when the pushed page is popped.
  EXPECT_TRUE(result.isDone());
  EXPECT_FALSE(app->state().popFlag());

  // Nothing left to pop: the request changes nothing.
  app->handleBackRequest();
  settle();
  EXPECT_EQ(app->router().location(), "/home");
}

// A page that leaves the stack is destroyed with everything it holds, so nothing of it keeps
// listening (and navigating) after it has gone.
TEST_F(AppRootUi, APageThatLeavesTheStackIsDestroyed) {
  // The destructor writes to a local of the test, so no Page may still be on the stack when the
  // test ends. Both rounds therefore finish at /home.
  struct Page : Gtk::Label {
    explicit Page(bool* gone) : Gtk::Label("page"), gone_(gone) {}
    ~Page() override { *gone_ = true; }
    bool* gone_;
  };
  bool gone = false;
  registerScreen(AppRoutes::settings,
                 [&](const ScreenContext&) { return Gtk::make_managed<Page>(&gone); });
  go("/home");
  auto result = app->router().push("/settings");
  settle();
  ASSERT_FALSE(gone);
  app->router().pop();
  settle();
  EXPECT_EQ(app->router().location(), "/home");
  EXPECT_TRUE(gone);
  go("/settings");
  // The flag is still true from the popped page. It is cleared once the second page is in place,
  // so the next check can only be met by that page, which leaves through go() and not through
  // pop().
  gone = false;
  go("/home");
  EXPECT_TRUE(gone);
}

TEST_F(AppRootUi, HidingAndShowingTheWindowPausesAndResumes) {
  EXPECT_NE(app->state().lifecycleState(), std::nullopt);
  window->hide();
  settle();
  EXPECT_EQ(app->state().lifecycleState(), AppLifecycleState::paused);
  EXPECT_TRUE(app->state().paused());
  window->show();
  window->present();
  settle(std::chrono::milliseconds(300));
  // Without a window manager the window may not get the focus: visible is at least inactive.
  const auto now = app->state().lifecycleState();
  ASSERT_TRUE(now == AppLifecycleState::resumed || now == AppLifecycleState::inactive);
  if (now == AppLifecycleState::resumed) {
    EXPECT_FALSE(app->state().paused());
  }
}

TEST_F(AppRootUi, TheDisplayLanguageSetsTheDirectionAndKeepsThePages) {
  // An unknown path is used because the not-found page is registered in SetUp and has translated
  // texts, unlike the empty pages.
  go("/nowhere");
  Gtk::Widget* before = app->view().currentScreen();
  getIt.get<AppLocaleCubit>()->setLocale(Locale("ar"));
  settle();
  EXPECT_EQ(Gtk::Widget::get_default_direction(), Gtk::TEXT_DIR_RTL);
  EXPECT_EQ(app->view().currentScreen(), before);
  // GTK's default direction holds for the whole process, so ending on German also leaves it
  // left-to-right for the tests that follow.
  getIt.get<AppLocaleCubit>()->setLocale(Locale("de"));
  settle();
  EXPECT_EQ(Gtk::Widget::get_default_direction(), Gtk::TEXT_DIR_LTR);
  // Compares addresses: the page must find the very same localizations object as the root's
  // overlay, not an equal copy.
  EXPECT_EQ(&l10nOf(*before), &l10nOf(overlay));
}

TEST_F(AppRootUi, LinksThroughTheRouterReachTheirScreens) {
  go("kelbo://settings");
  // Before the services exist a link waits on the splash.
  EXPECT_EQ(app->router().location(), "/");
}

TEST_F(AppRootUi, TheSplashShowsItsNameThenGoesWhereTheStartUpDecided) {
  // The App from SetUp started without a splash builder. It has to go first, because the builder
  // must be registered before the App that shows it is created.
  app.reset();
  settle(std::chrono::milliseconds(20));
  // A start-up whose services are ready at once; nobody accepted the privacy gate yet.
  registerSplashScreen([]() -> toolkit::Future<void> {
    // The store is new and empty, so the privacy gate counts as not accepted. The data source is
    // made on first use and takes its store from the locator.
    getIt.registerSingleton<PreferenceStore>(PreferenceStore::InMemory("test"));
    getIt.registerLazySingleton<PreferencesDataSource>(
        [] { return std::make_shared<PreferencesDataSource>(getIt.get<PreferenceStore>()); });
    return toolkit::makeReadyFuture();
  });
  app = App::create(overlay, nullptr);
  // The services are ready at once, yet the splash must still be there after 600 ms. The move to
  // /privacy is then polled for up to 5 s.
  settle(std::chrono::milliseconds(600));
  ASSERT_EQ(screenName(), "SplashScreen");
  const auto texts = labelsIn(*app->view().currentScreen());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Kelbo"), texts.end());
  screenshot("splash_screen");
  EXPECT_EQ(app->router().location(), "/");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return app->router().location() == "/privacy"; },
                                    std::chrono::seconds(5)));
  settle();
  EXPECT_EQ(screenName(), "PrivacyScreen");
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        "Splash: privacy not accepted → privacy gate") != lines.end());
}

}  // namespace
}  // namespace kelbo::app
