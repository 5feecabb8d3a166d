// A window of the application's size on a private X server, the diagnostic log in a private
// directory, a scripted repository and a router, for the server list and Multi Hop pages.
#pragma once

#include <gtest/gtest.h>

#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/core/localization/app_strings.h"
#include "kelbo/presentation/home/home_test_fixture.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/router.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app::uitesting {

class PageFixture : public core::testing::LogDirFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS)); }

  void SetUp() override {
    LogDirFixture::SetUp();
    toolkit::testing::await(core::CrashLog::init());
    prefs = std::make_shared<PreferencesDataSource>(PreferenceStore::Open(root() / "prefs"));
    repo = std::make_shared<testing::ScriptedRepository>();
  }

  void TearDown() override {
    // An alert left open by a test would refuse the next test's alerts.
    if (openAppAlertCard()) closeOpenAlert();
    window_.reset();
    toolkit::drainLoop();
    LogDirFixture::TearDown();
  }

  // Puts `page` in a fresh window of the application's size, with alerts in its root overlay.
  void place(Gtk::Widget* page, Gtk::Widget* background = nullptr) {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(480, 860);
    window_->set_size_request(480, 860);
    root_ = Gtk::make_managed<Gtk::Overlay>();
    setAlertOverlay(root_);
    root_->add(background ? *background : *page);
    window_->add(*root_);
    window_->show_all();
    settle(400);
  }

  void settle(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                          std::chrono::milliseconds(ms + 1000));
  }

  static void tap(PressableScale& p) {
    p.simulatePress();
    p.simulateRelease(true);
  }

  void closeOpenAlert() {
    if (AppAlert* card = openAppAlertCard()) {
      tap(card->secondaryButton() ? *card->secondaryButton() : card->primaryButton());
    }
    toolkit::runLoopUntil([] { return openAppAlertCard() == nullptr; }, std::chrono::seconds(5));
    settle(100);
  }

  bool capture(const std::string& name) {
    return uitest::SaveWindowPng(*window_,
                                 std::filesystem::path(KELBO_TEST_ARTEFACTS) / (name + ".png"));
  }

  std::string log() const { return read(logPath()); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<testing::ScriptedRepository> repo;
  std::unique_ptr<Gtk::Window> window_;
  Gtk::Overlay* root_ = nullptr;
  std::unique_ptr<AppLocalizations> l10n = appStrings();
};

}  // namespace kelbo::app::uitesting
