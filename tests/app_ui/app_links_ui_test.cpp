// Links reaching the shipped application through the launcher, as a user's desktop hands them
// over: the start-up link and the links given to a second start. What the application did
// with them shows in its diagnostic log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/ui/x_session.h"

namespace kelbo::uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the shipped launcher as a separate process on a private display and session bus. The tests
// see it only from outside: through the exit code, the windows of a process id and the diagnostic
// log under the temporary home.
class AppLinksUi : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<SessionBus>(dir_.path());
    screen_ = std::make_unique<Screen>(display_.name());
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "run");
    // The desktop's base directory rules want the runtime directory to be open to its owner alone,
    // so group and other rights are taken away.
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    launcher_ = MakeBundle(dir_.path(), KELBO_REAL_APP);
  }

  std::unique_ptr<Process> Start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{launcher_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME leads into the temporary directory, which is why Log() looks for the diagnostic log
    // there. Every start in a test gets the same bus and home.
    const Env env{{"PATH", "/usr/bin:/bin"},
                  {"DISPLAY", display_.name()},
                  {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                  {"GDK_BACKEND", "x11"},
                  {"NO_AT_BRIDGE", "1"},
                  {"HOME", (dir_.path() / "home").string()},
                  {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}};
    return std::make_unique<Process>(argv, env, dir_.path() / "launcher.log");
  }

  std::string Log() const {
    return ReadFile(dir_.path() / "home/.local/share/com.kelbo.app/kelbo_diag.log");
  }
  bool WaitForLine(const std::string& text) {
    // The log only grows, so a text that an earlier step already wrote matches at once. Wait for a
    // line that only the awaited step can produce.
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, 15s);
  }
  int Count(const std::string& text) const {
    const std::string all = Log();
    int n = 0;
    for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  // Members go in reverse order, so the screen and the bus end before the display, and the
  // directory they use goes last.
  TempDir dir_;
  VirtualDisplay display_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Screen> screen_;
  fs::path launcher_;
};

TEST_F(AppLinksUi, TheStartUpLinkIsHandledOnceAndLaterLinksFollow) {
  auto first = Start({"kelbo://speedtest"});
  ASSERT_TRUE(screen_->WaitForWindow(first->pid(), 10s)) << ReadFile(dir_.path() / "launcher.log");
  // The first start must be up and done with its own link before the second begins, or the two
  // would race for the role of the running application.
  ASSERT_TRUE(WaitForLine("DeepLinkRouter: speedTest requested")) << Log();

  const std::string web = std::string("https://") + KELBO_LINK_HOST + "/go?deep_link_value=funnel";
  auto second = Start({"kelbo://settings", web});
  // The second start has to end by itself with 0, having handed its links over, while the first
  // keeps running.
  EXPECT_EQ(second->Wait(10s), 0);
  ASSERT_TRUE(WaitForLine("DeepLinkRouter: settings requested")) << Log();
  ASSERT_TRUE(WaitForLine("DeepLinkRouter: openLogin requested")) << Log();
  // Counted after the later links have arrived, so a start-up link replayed by the hand-over would
  // show up here as 2.
  EXPECT_EQ(Count("AppLinks custom scheme: kelbo://speedtest"), 1) << Log();
  EXPECT_EQ(
      Count("T4R-173: AppLinks universal link host=" + std::string(KELBO_LINK_HOST) + " path=/go"),
      1);
  EXPECT_EQ(screen_->WindowsOf(first->pid()).size(), 1u);
  // The window drawn off-screen first and then shown is no trip to the background.
  EXPECT_EQ(Count("foreground tunnel resync"), 0) << Log();
}

}  // namespace
}  // namespace kelbo::uitest
