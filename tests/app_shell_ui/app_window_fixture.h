// The application's root in a real window at the screen's top-left corner, for suites that
// drive it with a real pointer and keyboard. A suite registers its screens in registerScreens(),
// before the root is made; the shell's lines are collected in `lines`.
#pragma once

#include <gtest/gtest.h>

#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kelbo/app/root/app.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "tests/ui/gtk_input.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app::testing {

class AppWindowFixture : public ::testing::Test {
 protected:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 780;

  static void SetUpTestSuite() {
    ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS, {.cut_session_bus = false}));
  }

  virtual void registerScreens() = 0;

  void SetUp() override {
    getIt.reset();
    resetScreensForTesting();
    setShellLogSinkForTesting([this](std::string_view l) { lines.emplace_back(l); });
    registerScreens();
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(kWidth, kHeight);
    window->move(0, 0);
    window->add(overlay);
    overlay.show();
    app = App::create(overlay, nullptr);
    window->show();
    uitest::Settle(std::chrono::milliseconds(300));
  }

  void TearDown() override {
    app.reset();
    window.reset();
    uitest::Settle(std::chrono::milliseconds(20));
    setShellLogSinkForTesting(nullptr);
    getIt.reset();
    resetScreensForTesting();
  }

  std::unique_ptr<Gtk::Window> window;
  Gtk::Overlay overlay;
  std::unique_ptr<App> app;
  std::vector<std::string> lines;
};

}  // namespace kelbo::app::testing
