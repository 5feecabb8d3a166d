// The settings page as the application reaches it: the real root and router, the screen built
// from its registration with a holder from the service locator, and the display language
// changed through the root while the page stays.
#include <gtest/gtest.h>

#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/app/di/setup_service_locator.h"
#include "kelbo/app/root/app.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/settings/settings_screen.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/test_support.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

// Each test here starts from an emptied service locator and screen registry, which SetUp fills
// again before App::create builds the root inside the overlay. The test then acts through the
// app's router and the shared AppLocaleCubit, and lets the loop run after each step before it
// looks at the current screen. The condition given to the loop here is never true, so the loop
// runs until the duration d is used up. TearDown releases the app before the window and empties
// the locator last.
void settle(std::chrono::milliseconds d = std::chrono::milliseconds(300)) {
  toolkit::runLoopUntil([] { return false; }, d);
}

class SettingsRootUi : public core::testing::LogDirFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS)); }

  void SetUp() override {
    LogDirFixture::SetUp();
    // The locator and the screen registry outlive a single test, so anything left from before is
    // dropped ahead of the new registrations.
    getIt.reset();
    resetScreensForTesting();
    registerSettingsScreen();
    toolkit::testing::await(setupServiceLocator(root() / "data/com.kelbo.app"));
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(480, 860);
    window->add(overlay);
    overlay.show();
    setAlertOverlay(&overlay);
    app = App::create(overlay, nullptr);
    window->show();
    settle();
  }

  void TearDown() override {
    // The app works inside the overlay, so it goes first. The alert pointer is cleared because the
    // overlay is a member of this fixture and dies with it.
    app.reset();
    window.reset();
    setAlertOverlay(nullptr);
    settle(std::chrono::milliseconds(50));
    getIt.reset();
    resetScreensForTesting();
    LogDirFixture::TearDown();
  }

  // Gives null when the current screen is of another type, which is why the tests check it before
  // use.
  SettingsScreen* screen() { return dynamic_cast<SettingsScreen*>(app->view().currentScreen()); }

  void screenshot(const std::string& name) {
    ASSERT_TRUE(
        uitest::SaveWindowPng(*window, std::string(KELBO_TEST_ARTEFACTS) + "/" + name + ".png"));
  }

  std::unique_ptr<Gtk::Window> window;
  Gtk::Overlay overlay;
  std::unique_ptr<App> app;
};

TEST_F(SettingsRootUi, TheRouteShowsThePageWhichKeepsItsPlaceAcrossALanguageChange) {
  // Starting from /home gives the back button at the end of the visit a page to return to.
  app->router().go("/home");
  settle();
  toolkit::unawaited(app->router().push(std::string(AppRoutes::settings)));
  settle();
  SettingsScreen* page = screen();
  ASSERT_NE(page, nullptr);
  SettingsCubit* holder = &page->cubit();
  EXPECT_FALSE(holder->state().isRegistered);
  ASSERT_NE(page->row(SettingsRowId::createAccount), nullptr);

  getIt.get<AppLocaleCubit>()->setLocale(Locale("he"));
  settle();
  // Comparing addresses shows that the same page and holder took the new language; equal content
  // alone would not tell an update from a rebuild.
  EXPECT_EQ(screen(), page) << "told, not rebuilt";
  EXPECT_EQ(&page->cubit(), holder);
  EXPECT_EQ(page->languageValue(), "עברית");
  EXPECT_EQ(page->get_direction(), Gtk::TEXT_DIR_RTL);
  auto he = *lookupAppLocalizations(Locale("he"));
  EXPECT_EQ(page->sections()[2]->title(), he->settingsSectionGeneral());
  screenshot("settings_root_he");

  page->header().backButton().simulatePress();
  page->header().backButton().simulateRelease(true);
  settle();
  EXPECT_EQ(app->router().location(), "/home");
  getIt.get<AppLocaleCubit>()->setLocale(std::nullopt);
  toolkit::unawaited(app->router().push(std::string(AppRoutes::settings)));
  settle();
  // A new visit, a new holder from the locator's factory.
  ASSERT_NE(screen(), nullptr);
  EXPECT_FALSE(screen()->cubit().isClosed());
  EXPECT_EQ(screen()->languageValue(), l10nOf(*screen()).settingsLanguageSystemDefault());
}

}  // namespace
}  // namespace kelbo::app
