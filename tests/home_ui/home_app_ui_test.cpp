// The shipped application behind the launcher, for a person who has been through the privacy
// gate and onboarding: the start-up sequence lands on the home screen, built from the real
// services, with no daemon on this machine to answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/ui/x_session.h"

namespace kelbo::uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HomeAppUi : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<SessionBus>(dir_.path());
    screen_ = std::make_unique<Screen>(display_.name());
    const fs::path data = dir_.path() / "home/.local/share/com.kelbo.app";
    fs::create_directories(data);
    std::ofstream(data / "preferences.json")
        << R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true})";
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    launcher_ = MakeBundle(dir_.path(), KELBO_REAL_APP);
    // The artwork, so the screenshot shows what a person sees.
    const fs::path assets = launcher_.parent_path() / "data/assets";
    for (const auto& entry : fs::directory_iterator(KELBO_TEST_ASSETS)) {
      fs::create_symlink(entry.path(), assets / entry.path().filename());
    }
  }

  std::unique_ptr<Process> Start() {
    const Env env{{"PATH", "/usr/bin:/bin"},
                  {"DISPLAY", display_.name()},
                  {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                  {"GDK_BACKEND", "x11"},
                  {"NO_AT_BRIDGE", "1"},
                  {"HOME", (dir_.path() / "home").string()},
                  {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}};
    return std::make_unique<Process>(std::vector<std::string>{launcher_.string()}, env,
                                     dir_.path() / "launcher.log");
  }

  std::string Log() const {
    return ReadFile(dir_.path() / "home/.local/share/com.kelbo.app/kelbo_diag.log");
  }
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
  }

  TempDir dir_;
  VirtualDisplay display_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Screen> screen_;
  fs::path launcher_;
};

TEST_F(HomeAppUi, StartUpLandsOnTheHomeScreen) {
  auto app = Start();
  auto window = screen_->WaitForWindow(app->pid(), 10s);
  ASSERT_TRUE(window) << ReadFile(dir_.path() / "launcher.log");
  ASSERT_TRUE(WaitForLine("T4R-85: Home seeding initial tunnel state=")) << Log();
  // The holder's arrival steps ran: the server list was asked for and the network checked.
  ASSERT_TRUE(WaitForLine("loadServers failed: ", 30s) || WaitForLine("servers from catalog"))
      << Log();
  std::this_thread::sleep_for(1s);
  const fs::path dir = KELBO_TEST_ARTEFACTS;
  fs::create_directories(dir);
  EXPECT_TRUE(screen_->SaveScreenshot(*window, dir / "home_shipped_app.png"));
  EXPECT_EQ(Log().find("Uncaught: "), std::string::npos) << Log();
  EXPECT_FALSE(app->Wait(10ms)) << "still running";
}

}  // namespace
}  // namespace kelbo::uitest
