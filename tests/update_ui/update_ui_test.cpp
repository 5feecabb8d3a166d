// The update-required page and the update prompt layer under a private X server: what the page
// shows for a withdrawn build, that its button opens the download and leaves the page in place,
// and screenshots for review. That the back request cannot leave it is proven through the
// application's root, in tests/app_shell_ui.
#include <gtest/gtest.h>

#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/core/links/links_test_fixture.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/update/manifest_server.h"
#include "kelbo/core/update/update_service.h"
#include "kelbo/presentation/update/update_required_screen.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/toolkit/http_client.h"
#include "kelbo/toolkit/loop.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 860;

using uitest::Rgb;

// Each test gets a fresh service registry and a window of fixed size, which lets the layout checks
// use exact pixel numbers.
class UpdateUi : public testing::LinksFixture {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(
        KELBO_TEST_ASSETS, {.cut_session_bus = false, .settings_in_memory = true}));
  }

  void SetUp() override {
    LinksFixture::SetUp();
    // The registry is shared by the whole process, so registrations left by an earlier test are
    // dropped first.
    getIt.instance().reset();
    getIt.registerLazySingleton<UrlLauncherService>(
        [] { return std::make_shared<UrlLauncherService>(); });
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(kWidth, kHeight);
    // Default size, minimum size and the ban on resizing together hold the window at exactly these
    // dimensions.
    window_->set_size_request(kWidth, kHeight);
    window_->set_resizable(false);
  }
  void TearDown() override {
    window_.reset();
    // Work that the closing window left on the loop runs here, while the registered services are
    // still available.
    toolkit::drainLoop();
    getIt.instance().reset();
    LinksFixture::TearDown();
  }

  // Pages are locals of the tests, so they are destroyed before TearDown drops the window that
  // showed them.
  void show(Gtk::Widget& page) {
    window_->add(page);
    window_->show_all();
    settle(400);
  }
  static void settle(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The elapsed time ends the loop; the extra second only keeps the limit from cutting in first.
    toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                          std::chrono::milliseconds(ms + 1000));
  }
  Rgb pixelAt(Gtk::Widget& widget, int x, int y) {
    const auto pixel = uitest::WidgetPixel(widget, x, y);
    EXPECT_TRUE(pixel);
    // A missing pixel fails the test but lets it go on with a default colour.
    return pixel.value_or(Rgb{});
  }
  void screenshot(const std::string& name) {
    ASSERT_TRUE(
        uitest::SaveWindowPng(*window_, std::string(KELBO_TEST_ARTEFACTS) + "/" + name + ".png"));
  }
  // Walks the widget tree depth first, so texts come in child order and can be compared with an
  // ordered list. Labels inside buttons are found too, as a button is a container.
  static std::vector<std::string> labelsIn(Gtk::Widget& root) {
    std::vector<std::string> out;
    if (auto* l = dynamic_cast<Gtk::Label*>(&root)) {
      // Hidden labels are left out, since a user would not see them.
      if (l->get_mapped()) out.push_back(l->get_text());
    }
    if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
      for (Gtk::Widget* child : c->get_children()) {
        auto more = labelsIn(*child);
        out.insert(out.end(), more.begin(), more.end());
      }
    }
    return out;
  }

  // An empty `version` stands for a manifest that names none. The download address has a query
  // string, so a test can tell that it is passed on whole.
  static UpdateStatus withdrawn(std::string version) {
    UpdateStatus s;
    s.required = true;
    s.available = true;
    s.latestBuild = 130;
    s.latestVersion = std::move(version);
    s.downloadUrl = "https://kelbo.test/download/linux?from=app";
    return s;
  }

  std::unique_ptr<Gtk::Window> window_;
};

TEST_F(UpdateUi, WithdrawnBuildShowsTheTextsTheVersionAndTheDownloadButton) {
  UpdateRequiredScreen screen(withdrawn("2.4.0"));
  show(screen);
  EXPECT_EQ(labelsIn(screen),
            (std::vector<std::string>{"Update required",
                                      "This version of Kelbo is no longer supported. Install the "
                                      "latest version to keep using the VPN.",
                                      "Latest version: 2.4.0", "Download the update"}));
  // The button sits at the bottom, full width within the side margins, and is white.
  auto& button = screen.downloadButton();
  // The button's own origin is translated into window coordinates, since its allocation alone
  // would not give a position comparable with the window size.
  int bx = 0, by = 0;
  button.translate_coordinates(*window_, 0, 0, bx, by);
  EXPECT_EQ(bx, 24);
  // With 24 pixels on each side, 480 leaves 432.
  EXPECT_EQ(button.get_allocated_width(), kWidth - 48);
  // The lower edge must be at 828, which is 860 less a margin of 32.
  EXPECT_EQ(by + button.get_allocated_height(), kHeight - 32);
  // Sampled six pixels below the top edge, away from the text in the middle of the button.
  const Rgb face = pixelAt(button, button.get_allocated_width() / 2, 6);
  // The channels must add up to more than 705, an average above 235, which allows for slight
  // shading.
  EXPECT_GT(face.r + face.g + face.b, 3 * 235);
  // The title lies above the button, over the dark background.
  screenshot("update_required");
}

TEST_F(UpdateUi, WithoutAVersionNameThereIsNoVersionLine) {
  UpdateRequiredScreen screen(withdrawn(""));
  show(screen);
  EXPECT_EQ(screen.versionLabel(), nullptr);
  // The title, the explanation and the button's text remain.
  EXPECT_EQ(labelsIn(screen).size(), 3u);
  screenshot("update_required_no_version");
}

TEST_F(UpdateUi, TheButtonOpensTheDownloadAndThePageStays) {
  UpdateRequiredScreen screen(withdrawn("2.4.0"));
  show(screen);
  // A press and a release together make one tap.
  screen.downloadButton().simulatePress();
  screen.downloadButton().simulateRelease(true);
  settle(200);
  // Exactly one call also rules out a tap that opens the download twice.
  ASSERT_EQ(opener->calls.size(), 1u);
  EXPECT_EQ(opener->calls[0].url, "https://kelbo.test/download/linux?from=app");
  EXPECT_EQ(opener->calls[0].mode, UrlLaunchMode::externalApplication);
  EXPECT_TRUE(screen.get_mapped());
  // A failing desktop opener leaves the page as it is, too.
  opener->answer = testing::RecordingOpener::Answer::fail;
  screen.downloadButton().simulatePress();
  screen.downloadButton().simulateRelease(true);
  settle(200);
  // The second call shows that the failing opener was really asked, so the page staying mapped is
  // not just the result of an ignored tap.
  EXPECT_EQ(opener->calls.size(), 2u);
  EXPECT_TRUE(screen.get_mapped());
}

TEST_F(UpdateUi, ThePageShowsWhatTheStartUpCheckFound) {
  // Before any check is registered: the all-false status, and still a page to show.
  {
    UpdateRequiredScreen screen;
    EXPECT_EQ(screen.status(), UpdateStatus::allFalse());
  }
  testing::ManifestServer site;
  site.serve(200, "application/json",
             R"({"minBuild":200,"latestBuild":210,"latestVersion":"3.0"})");
  auto http = std::make_shared<toolkit::HttpClient>();
  // Build 120 is below the served minimum of 200, which is what makes the update required.
  auto info = std::make_shared<AppInfoService>("1.0.0", "120", nullptr);
  auto update = std::make_shared<UpdateService>(
      std::make_shared<UpdateManifestDataSource>(http, site.baseUrl()), info);
  getIt.registerSingleton<UpdateService>(update);
  // The check must finish before the page is built, because the page is expected to show the
  // status already found.
  ASSERT_TRUE(toolkit::testing::await(update->check()).required);
  UpdateRequiredScreen screen;
  show(screen);
  EXPECT_EQ(screen.status(), update->status());
  ASSERT_NE(screen.versionLabel(), nullptr);
  EXPECT_EQ(screen.versionLabel()->get_text(), "Latest version: 3.0");
  screen.downloadButton().simulatePress();
  screen.downloadButton().simulateRelease(true);
  settle(200);
  ASSERT_EQ(opener->calls.size(), 1u);
  // The manifest names no download address, so the expected one is built from the address of the
  // site.
  EXPECT_EQ(opener->calls[0].url, site.baseUrl() + "/download/linux");
  // The client's open connection goes before the site does.
  getIt.instance().reset();
  // The registry, this pointer and the client are let go in turn, and draining the loop then lets
  // pending closing work finish while `site` is still alive.
  update.reset();
  http.reset();
  toolkit::drainLoop();
}

TEST_F(UpdateUi, ThePromptLayerShowsThePageAndNothingOverIt) {
  auto* content = Gtk::make_managed<Gtk::Label>("page content");
  AppUpdateOverlay overlay(content);
  show(overlay);
  EXPECT_EQ(overlay.get_child(), content);
  // The content fills the whole window, so the layer takes no space for itself.
  EXPECT_EQ(content->get_allocated_width(), kWidth);
  EXPECT_EQ(content->get_allocated_height(), kHeight);
  EXPECT_EQ(overlay.prompt(), AppUpdatePrompt::none);
  // The process-wide holder is the one the layer follows; a check here never raises a prompt.
  ASSERT_TRUE(getIt.isRegistered<AppUpdateCubit>());
  // Compares identity: a second holder would let checks made elsewhere pass the layer by.
  EXPECT_EQ(overlay.cubit(), getIt.get<AppUpdateCubit>());
  // Registered lazily and before the check, so it is there if the check asks for it.
  getIt.registerLazySingleton<StoreVersionService>(
      [] { return std::make_shared<StoreVersionService>(nullptr, nullptr); });
  toolkit::testing::await(overlay.cubit()->check("launch"));
  // Gives a prompt raised late the time to appear before its absence is checked.
  settle(100);
  EXPECT_EQ(overlay.prompt(), AppUpdatePrompt::none);
  screenshot("update_overlay");
}

}  // namespace
}  // namespace kelbo::app
