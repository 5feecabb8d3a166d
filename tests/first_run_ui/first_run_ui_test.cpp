// A first start in a real window under a private X server: the splash hands over to the
// privacy gate, the gate to welcome, welcome to onboarding (and to the login screen and back),
// and onboarding to home, each step tapped as a user would, with screenshots written to the
// build tree's artefacts folder.
#include <gtest/gtest.h>

#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/app/root/app.h"
#include "kelbo/core/config/config.h"
#include "kelbo/core/links/links_test_fixture.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/presentation/error/not_found_screen.h"
#include "kelbo/presentation/onboarding/onboarding_screen.h"
#include "kelbo/presentation/privacy/privacy_screen.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/router_test_fixture.h"
#include "kelbo/presentation/splash/splash_screen.h"
#include "kelbo/presentation/welcome/welcome_screen.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/loop.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

// The size `open()` uses by default; it matches the "tall" case of StepPagesFollowTheWindowSize,
// where the onboarding layout is neither compact nor dense.
constexpr int kWidth = 420;
constexpr int kHeight = 820;

// The predicate never holds, so the loop runs for the whole of `d`. Use it where there is no
// condition to wait on, such as letting a transition end before a screenshot or checking that
// nothing further happened.
void settle(std::chrono::milliseconds d = 150ms) {
  toolkit::runLoopUntil([] { return false; }, d);
}

// Returns whether `done` came true within `limit`. Callers wrap it in ASSERT_TRUE so that a
// timeout ends the test there, before the next lines use a screen that never appeared.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  return toolkit::runLoopUntil(done, limit);
}

// Collects label texts depth first, a widget's own text before its children's. Visibility is not
// looked at, so a hidden label counts too, and the texts come without their markup.
std::vector<std::string> labelsIn(Gtk::Widget& root) {
  std::vector<std::string> out;
  if (auto* l = dynamic_cast<Gtk::Label*>(&root)) out.push_back(l->get_text());
  if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
    std::vector<Gtk::Widget*> children;
    // The C call also visits a container's internal children, which gtkmm's get_children() leaves
    // out. Its callback is a plain function pointer, so the lambda captures nothing and gets the
    // vector through `data`.
    gtk_container_forall(
        c->gobj(),
        [](GtkWidget* w, gpointer data) {
          static_cast<std::vector<Gtk::Widget*>*>(data)->push_back(Glib::wrap(w));
        },
        &children);
    for (Gtk::Widget* child : children) {
      auto more = labelsIn(*child);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// Matches a label's whole text, not a part of it: a sentence split over two labels, or one with an
// extra space, is not found.
bool shows(Gtk::Widget& root, const std::string& text) {
  const auto all = labelsIn(root);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// Runs no main loop itself, so whatever the tap sets off later has to be awaited with waitFor() or
// settle().
void tap(PressableScale& control) {
  control.simulatePress();
  control.simulateRelease(true);
}

// The service locator, the screen registry and the shell log sink are process-wide, so the fixture
// clears them both before and after each test. A test changes `auth`, `prefs` or a registered
// screen first and calls open() afterwards, because the app begins routing from there.
class FirstRunUi : public testing::LinksFixture {
 protected:
  // GTK has to be running before any fixture object exists: the `overlay` member is a widget built
  // in the constructor, which runs before SetUp().
  static void SetUpTestSuite() {
    ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS, {.cut_session_bus = false}));
  }

  void SetUp() override {
    // The base goes first, since root(), used below for the preferences path, comes from it.
    LinksFixture::SetUp();
    getIt.reset();
    resetScreensForTesting();
    setShellLogSinkForTesting([](std::string_view l) { core::CrashLog::write(l); });
    // The fixture keeps the same instance that it registers, so a test can read back through
    // `prefs` what the cubits stored, or store something before the app starts.
    prefs = std::make_shared<PreferencesDataSource>(
        PreferenceStore::Open(root() / "data/com.kelbo.app"));
    getIt.registerSingleton<PreferencesDataSource>(prefs);
    getIt.registerSingleton<AuthRepository>(auth);
    getIt.registerSingleton<AppTrackingService>(std::make_shared<AppTrackingService>());
    getIt.registerSingleton<AnalyticsService>(std::make_shared<AnalyticsService>());
    getIt.registerSingleton<RemoteConfigService>(std::make_shared<RemoteConfigService>());
    getIt.registerSingleton<UrlLauncherService>(std::make_shared<UrlLauncherService>());
    // Factories make a new cubit for each request and look up its services at that moment, so each
    // screen starts with fresh state over the shared singletons.
    getIt.registerFactory<PrivacyCubit>([] {
      return std::make_shared<PrivacyCubit>(getIt.get<PreferencesDataSource>(),
                                            getIt.get<UrlLauncherService>());
    });
    getIt.registerFactory<WelcomeCubit>([] { return std::make_shared<WelcomeCubit>(); });
    getIt.registerFactory<OnboardingCubit>([] {
      return std::make_shared<OnboardingCubit>(getIt.get<PreferencesDataSource>(),
                                               getIt.get<UrlLauncherService>(),
                                               getIt.get<RemoteConfigService>());
    });
    registerNotFoundScreenBuilder();
    // The services are ready at once here; the splash still shows for its minimum.
    registerSplashScreen([] { return toolkit::makeReadyFuture(); });
    registerPrivacyScreen();
    registerWelcomeScreen();
    registerOnboardingScreen();
  }

  void TearDown() override {
    // The app goes before the window that shows its overlay, and the loop then runs briefly so
    // that work still queued can finish while the services are registered. Clearing getIt earlier
    // would leave such work without them.
    app.reset();
    window.reset();
    settle(20ms);
    setShellLogSinkForTesting(nullptr);
    getIt.reset();
    resetScreensForTesting();
    LinksFixture::TearDown();
  }

  void open(int width = kWidth, int height = kHeight) {
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(width, height);
    // `overlay` is a plain member rather than a managed widget, so the window does not own it and
    // it outlives the window's reset in TearDown().
    window->add(overlay);
    overlay.show();
    app = App::create(overlay, nullptr);
    window->show();
    settle();
  }

  Gtk::Widget* screen() { return app->view().currentScreen(); }
  // Gives null when the current screen is of another type, which is why the tests assert the
  // result after navigating.
  template <class S>
  S* screenAs() {
    return dynamic_cast<S*>(screen());
  }
  std::string location() { return app->router().location(); }

  // A failed ASSERT here marks the test as failed but returns only from this helper; the calling
  // test carries on.
  void screenshot(const std::string& name) {
    ASSERT_TRUE(
        uitest::SaveWindowPng(*window, std::string(KELBO_TEST_ARTEFACTS) + "/" + name + ".png"));
  }

  std::unique_ptr<Gtk::Window> window;
  Gtk::Overlay overlay;
  std::unique_ptr<App> app;
  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<testing::FakeAuthRepository> auth =
      std::make_shared<testing::FakeAuthRepository>();
};

TEST_F(FirstRunUi, AFirstStartWalksFromTheGateThroughWelcomeAndOnboardingToHome) {
  auto en = appStrings();
  open();
  ASSERT_TRUE(waitFor([&] { return location() == "/privacy"; }));
  settle(300ms);

  // The privacy gate.
  auto* gate = screenAs<PrivacyScreen>();
  ASSERT_NE(gate, nullptr);
  for (const std::string& text :
       {en->privacyTitle(), en->privacyBodyAccount(), en->privacyBodyUsage(),
        en->privacyPolicyLink(), en->privacyAccept()}) {
    EXPECT_TRUE(shows(*gate, text)) << text;
  }
  screenshot("privacy_gate");
  // A baseline, so that the check below counts only the haptic from this one tap.
  const int lightTaps = hapticCounts().light;
  gate->policyLink().simulateTap();
  settle();
  EXPECT_EQ(hapticCounts().light, lightTaps + 1);
  // `opener->calls` keeps growing through the test: the policy link here is entry 0, and the legal
  // footer later adds entries 1 and 2.
  ASSERT_EQ(opener->calls.size(), 1u);
  EXPECT_EQ(opener->calls[0].url, Config::privacyPolicyUrl("en"));
  EXPECT_EQ(location(), "/privacy");

  tap(gate->acceptButton());
  ASSERT_TRUE(waitFor([&] { return location() == "/welcome"; }));
  EXPECT_TRUE(prefs->hasAcceptedPrivacy());
  // The gate left the stack: back cannot return to it.
  EXPECT_FALSE(app->router().canPop());
  settle(400ms);

  // Welcome.
  auto* welcome = screenAs<WelcomeScreen>();
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(welcome->title().get_text(), "Kelbo");
  for (const std::string& text : {en->welcomeSubtitleDesktop(), en->welcomeContinue(),
                                  en->welcomeLoginPrompt(), en->welcomeLoginAction()}) {
    EXPECT_TRUE(shows(*welcome, text)) << text;
  }
  screenshot("welcome");

  // The login screen opens above welcome, and back shows welcome again, twice over.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    tap(welcome->loginButton());
    ASSERT_TRUE(waitFor([&] { return location() == "/login"; }));
    EXPECT_TRUE(app->router().canPop());
    app->router().pop();
    ASSERT_TRUE(waitFor([&] { return location() == "/welcome"; }));
    settle();
    // The same object, not just the same type: welcome stays alive beneath login, so the `welcome`
    // pointer is still good for the second round and for the continue tap.
    EXPECT_EQ(screen(), welcome);
  }

  tap(welcome->continueButton());
  ASSERT_TRUE(waitFor([&] { return location() == "/onboarding"; }));
  EXPECT_FALSE(app->router().canPop());  // welcome left the stack
  settle(500ms);

  // Onboarding: four steps here, turned by the button and by dragging.
  auto* onboarding = screenAs<OnboardingScreen>();
  ASSERT_NE(onboarding, nullptr);
  ASSERT_EQ(onboarding->pages().size(), 4u);
  EXPECT_EQ(onboarding->pagination().count(), 4);
  EXPECT_EQ(onboarding->background().image(), "assets/onboarding_bg.png");
  EXPECT_TRUE(shows(*onboarding, en->onboarding1Title()));
  EXPECT_TRUE(shows(*onboarding, en->onboardingFeatureAes256()));
  screenshot("onboarding_1");

  tap(onboarding->continueButton());
  ASSERT_TRUE(waitFor([&] { return onboarding->cubit().state().index == 1; }));
  // The cubit's index is awaited first and the slide is then given time to end, because the exact
  // position and the single background layer below hold only once the animations are over.
  settle(600ms);
  EXPECT_DOUBLE_EQ(onboarding->pager().position(), 1.0);
  EXPECT_EQ(onboarding->pagination().current(), 1);
  EXPECT_EQ(onboarding->pagination().targetWidth(1), OnboardingPagination::kCurrentWidth);
  EXPECT_EQ(onboarding->background().image(), "assets/onboarding_bg_2.png");
  EXPECT_EQ(onboarding->background().layerCount(), 1);  // the fade is over
  screenshot("onboarding_2");

  // A drag of half a page to the left turns to the next step, exactly as the button does.
  const int width = onboarding->pager().get_allocated_width();
  // For a pager 420 px wide the middle is 210 px. The first offset, -126 px, falls short and keeps
  // index 1; the second, -231 px, passes it and gives index 2 while the drag is still held, before
  // endDrag().
  onboarding->pager().beginDrag();
  onboarding->pager().updateDrag(-width * 0.3);
  settle(50ms);
  EXPECT_EQ(onboarding->cubit().state().index, 1);  // not past the middle yet
  onboarding->pager().updateDrag(-width * 0.55);
  settle(50ms);
  EXPECT_EQ(onboarding->cubit().state().index, 2);
  onboarding->pager().endDrag();
  settle(600ms);
  EXPECT_DOUBLE_EQ(onboarding->pager().position(), 2.0);
  EXPECT_EQ(onboarding->pagination().current(), 2);
  EXPECT_EQ(onboarding->background().image(), "assets/onboarding_bg_3.png");
  // A short drag back springs back to the same step.
  onboarding->pager().beginDrag();
  // A tenth of a page to the right puts the position near 1.9, still closest to step 2, so
  // releasing returns it to exactly 2.0.
  onboarding->pager().updateDrag(width * 0.1);
  onboarding->pager().endDrag();
  settle(600ms);
  EXPECT_DOUBLE_EQ(onboarding->pager().position(), 2.0);
  EXPECT_EQ(onboarding->cubit().state().index, 2);

  tap(onboarding->continueButton());
  ASSERT_TRUE(waitFor([&] { return onboarding->cubit().state().index == 3; }));
  settle(700ms);
  OnboardingPage* reviews = onboarding->pages()[3];
  ASSERT_NE(reviews->reviews(), nullptr);
  ASSERT_EQ(reviews->reviews()->cards().size(), 3u);
  EXPECT_EQ(reviews->reviews()->cards()[0]->avatarText(), "E");
  EXPECT_TRUE(reviews->reviews()->sway().isTicking());
  EXPECT_EQ(onboarding->background().image(), "assets/onboarding_bg_4.png");
  screenshot("onboarding_4_reviews");

  // The legal footer.
  tap(onboarding->privacyLink());
  tap(onboarding->termsLink());
  settle();
  ASSERT_EQ(opener->calls.size(), 3u);
  EXPECT_EQ(opener->calls[1].url, Config::privacyPolicyUrl("en"));
  EXPECT_EQ(opener->calls[2].url, Config::termsOfUseUrl("en"));
  EXPECT_EQ(location(), "/onboarding");

  // The last press stores "onboarded" and goes home for good.
  tap(onboarding->continueButton());
  ASSERT_TRUE(waitFor([&] { return location() == "/home"; }));
  EXPECT_TRUE(prefs->isOnboarded());
  EXPECT_FALSE(app->router().canPop());
  // SetUp() has no register call for home, so the screen is recognised by its widget name rather
  // than its type.
  EXPECT_EQ(screen()->get_name(), "HomeScreen");
}

TEST_F(FirstRunUi, AcceptWithARegisteredAccountGoesStraightHome) {
  // Set before the app starts; with it, accepting skips both welcome and onboarding, which the
  // first test has to walk through.
  auth->registered = true;
  open();
  ASSERT_TRUE(waitFor([&] { return location() == "/privacy"; }));
  tap(screenAs<PrivacyScreen>()->acceptButton());
  ASSERT_TRUE(waitFor([&] { return location() == "/home"; }));
  EXPECT_FALSE(app->router().canPop());
}

TEST_F(FirstRunUi, WithoutTheReviewsStepTheThirdStepFinishes) {
  // Takes the place of the onboarding screen registered in SetUp(), so it must come before open().
  // The cubit's last argument, false, leaves out the reviews page: three pages instead of four.
  registerScreen(AppRoutes::onboarding, [this](const ScreenContext& c) {
    return Gtk::make_managed<OnboardingScreen>(
        c.router,
        std::make_shared<OnboardingCubit>(prefs, std::make_shared<UrlLauncherService>(), false));
  });
  // Stored before open(), so the splash leads to welcome instead of the privacy gate.
  prefs->setPrivacyAccepted().ignore();
  open();
  ASSERT_TRUE(waitFor([&] { return location() == "/welcome"; }));
  app->router().go("/onboarding");
  settle(300ms);
  auto* onboarding = screenAs<OnboardingScreen>();
  ASSERT_NE(onboarding, nullptr);
  EXPECT_EQ(onboarding->pages().size(), 3u);
  // Two presses move through indexes 1 and 2, the last page. The flag must still be unset there,
  // as only the third press stores it and goes home.
  for (int i = 0; i < 2; ++i) {
    tap(onboarding->continueButton());
    ASSERT_TRUE(waitFor([&] { return onboarding->cubit().state().index == i + 1; }));
    settle(500ms);
  }
  EXPECT_FALSE(prefs->isOnboarded());
  tap(onboarding->continueButton());
  ASSERT_TRUE(waitFor([&] { return location() == "/home"; }));
  EXPECT_TRUE(prefs->isOnboarded());
}

TEST_F(FirstRunUi, StepPagesFollowTheWindowSize) {
  prefs->setPrivacyAccepted().ignore();
  struct Case {
    const char* name;
    int width, height;
    bool compact, dense;
  };
  // The cases show that the two flags are separate: a height of 640 turns on both, while a width
  // of 370 at a height of 780 turns on dense alone.
  const Case cases[] = {
      {"tall", 420, 820, false, false},
      {"short", 420, 640, true, true},
      {"narrow", 370, 780, false, true},
  };
  open();
  ASSERT_TRUE(waitFor([&] { return location() == "/welcome"; }));
  app->router().go("/onboarding");
  settle(300ms);
  auto* onboarding = screenAs<OnboardingScreen>();
  ASSERT_NE(onboarding, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->resize(c.width, c.height);
    // A resize is only a request that the X server answers later, so both the new height and the
    // layout flags are awaited before anything is measured.
    ASSERT_TRUE(waitFor([&] {
      return window->get_allocated_height() == c.height &&
             onboarding->layout().compact == c.compact && onboarding->layout().dense == c.dense;
    }));
    settle(400ms);
    OnboardingPage* first = onboarding->pages()[0];
    ASSERT_NE(first->hero(), nullptr);
    EXPECT_EQ(first->title().get_margin_top(), c.compact ? 8 : 32);
    // Only the layout that is not compact gives the hero its full fixed height; in a compact one
    // it shrinks to the room left, so just a positive height is required.
    if (!c.compact) {
      EXPECT_EQ(first->hero()->get_allocated_height(), OnboardingLayout::kHeroHeight);
      EXPECT_DOUBLE_EQ(first->hero()->drawnGraphicsHeight(), OnboardingHero::kSize);
    } else {
      EXPECT_GT(first->hero()->get_allocated_height(), 0);
    }
    // The reviews sit on the last page while the first is showing, so this checks that the new
    // layout reaches pages out of view as well.
    EXPECT_EQ(onboarding->pages()[3]->reviews()->cards()[0]->dense(), c.dense);
    // The three feature cards share the row equally and are equally tall.
    const auto& cards = first->featureCards();
    ASSERT_EQ(cards.size(), 3u);
    // One pixel of slack covers a row width that does not divide by three: 376 px would split into
    // 125, 125 and 126.
    EXPECT_NEAR(cards[0]->get_allocated_width(), cards[2]->get_allocated_width(), 1);
    EXPECT_EQ(cards[0]->get_allocated_height(), cards[1]->get_allocated_height());
    screenshot(std::string("onboarding_layout_") + c.name);
  }
}

TEST(OnboardingHeroMath, GraphicsHeightAndMotion) {
  // With a height given, the graphics get that height less 24 and never below zero: 234 gives 210,
  // 100 gives 76, and 10 gives 0 rather than -14. With none given, they get 186.
  EXPECT_DOUBLE_EQ(OnboardingHero::graphicsHeight(std::nullopt), 186);
  EXPECT_DOUBLE_EQ(OnboardingHero::graphicsHeight(234), 210);
  EXPECT_DOUBLE_EQ(OnboardingHero::graphicsHeight(100), 76);
  EXPECT_DOUBLE_EQ(OnboardingHero::graphicsHeight(10), 0);
  // The bob reaches its opposite extremes a quarter and three quarters through the cycle, as
  // -10·sin(2πt) does.
  EXPECT_NEAR(OnboardingHero::bobOffset(0.25), -10, 1e-9);
  EXPECT_NEAR(OnboardingHero::bobOffset(0.75), 10, 1e-9);
  EXPECT_NEAR(OnboardingReviewsList::swayOffset(0, 0.25), 2.5, 1e-9);
  // Card 1 reaches at 0.03 the peak that card 0 reaches at 0.25, so it runs 0.22 of a cycle ahead
  // and neighbouring cards do not sway in step.
  EXPECT_NEAR(OnboardingReviewsList::swayOffset(1, 0.03), 2.5, 1e-9);
}

}  // namespace
}  // namespace kelbo::app
