// The system back request given the way a person gives it (XTest key presses and the pointer's
// back button on a real window), through the application's root: an ordinary page goes, the
// update-required page of a withdrawn build stays whatever lies below it.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <gtkmm/box.h>

#include <functional>
#include <memory>
#include <string>

#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/update/update_required_screen.h"
#include "tests/app_shell_ui/app_window_fixture.h"
#include "tests/ui/gtk_input.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kPointerBackButton = 8;

UpdateStatus Withdrawn() {
  UpdateStatus s;
  s.required = true;
  s.available = true;
  s.latestBuild = 130;
  s.latestVersion = "2.4.0";
  s.downloadUrl = "https://kelbo.test/download/linux";
  return s;
}

class BackRequestUi : public testing::AppWindowFixture {
 protected:
  void registerScreens() override {
    for (const char* path : {"/home", "/settings"}) {
      registerScreen(path, [](const ScreenContext&) {
        auto* page = Gtk::make_managed<Gtk::Box>();
        page->show();
        return page;
      });
    }
    registerScreen("/update-required", [](const ScreenContext&) {
      return Gtk::make_managed<UpdateRequiredScreen>(Withdrawn());
    });
  }

  // `location` pushed over the home page, as a person would meet it.
  void showOverHome(const std::string& location) {
    app->router().go("/home");
    uitest::Settle(100ms);
    toolkit::unawaited(app->router().push(location));
    uitest::Settle(300ms);
    ASSERT_EQ(app->router().location(), location);
    ASSERT_EQ(app->router().stack().size(), 2u);
  }
};

TEST_F(BackRequestUi, OrdinaryPagesGoButTheUpdateRequiredPageStays) {
  struct Input {
    const char* name;
    std::function<void(Gtk::Widget&)> give;
  };
  const Input inputs[] = {
      {"Alt+Left",
       [](Gtk::Widget& w) {
         uitest::PointAt(w, 40, kHeight / 2);
         uitest::PressKey(XK_Left, {XK_Alt_L}, 300ms);
       }},
      {"the Back key",
       [](Gtk::Widget& w) {
         uitest::PointAt(w, 40, kHeight / 2);
         uitest::PressKey(XF86XK_Back, {}, 300ms);
       }},
      {"the pointer's back button",
       [](Gtk::Widget& w) { uitest::ClickAt(w, 40, kHeight / 2, kPointerBackButton, 300ms); }},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    // The same input takes an ordinary page off the stack: it reaches the root's back handling.
    showOverHome("/settings");
    input.give(*window);
    EXPECT_EQ(app->router().location(), "/home");

    showOverHome("/update-required");
    input.give(*window);
    EXPECT_EQ(app->router().location(), "/update-required");
    EXPECT_EQ(app->router().stack().size(), 2u);
    auto* screen = dynamic_cast<UpdateRequiredScreen*>(app->view().currentScreen());
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->get_mapped());
  }
}

}  // namespace
}  // namespace kelbo::app
