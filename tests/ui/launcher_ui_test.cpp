// The launcher as a user meets it: started from a shell on a private X display and session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/x_session.h"

namespace kelbo::uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sizes in pixels, as the X server reports them for the window.
constexpr int kDefaultWidth = 480;
constexpr int kDefaultHeight = 860;
constexpr int kMinimumWidth = 420;
// The stand-in application paints its top half in this colour; the rest is the view's black.
constexpr Screen::Pixel kAppColour{0x2a, 0x6f, 0x97};

// An exact match in all three channels; a pixel that could not be read matches nothing.
bool SamePixel(const std::optional<Screen::Pixel>& p, const Screen::Pixel& want) {
  return p && p->r == want.r && p->g == want.g && p->b == want.b;
}

// Gives each test its own folder, display, session bus and bundle, so no instance from another
// test can answer. Tests start the launcher through Start and follow it in two ways: by its
// windows on the display, and by the lines the test application writes to the events file.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made here and not as plain members, because they need the folder's path and the display's
    // name.
    bus_ = std::make_unique<SessionBus>(dir_.path());
    screen_ = std::make_unique<Screen>(display_.name());
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "run");
    // A runtime directory is expected to be open to its owner only.
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    launcher_ = MakeBundle(dir_.path(), KELBO_TEST_APP);
  }

  Env LauncherEnv() const {
    return Env{{"PATH", "/usr/bin:/bin"},
               {"DISPLAY", display_.name()},
               {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
               {"GDK_BACKEND", "x11"},
               {"NO_AT_BRIDGE", "1"},
               {"HOME", (dir_.path() / "home").string()},
               {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
               {"KELBO_TEST_EVENTS", Events().string()}};
  }

  // The launcher's path comes first, then `args`. Every instance a test starts this way is given
  // the same events file and the same log path.
  std::unique_ptr<Process> Start(std::vector<std::string> args = {}, Env extra = {}) {
    std::vector<std::string> argv{launcher_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Env env = LauncherEnv();
    // Assigned last, so an extra value replaces the default of the same name; the registration
    // test swaps the bus address this way.
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Process>(argv, env, dir_.path() / "launcher.log");
  }

  fs::path Events() const { return dir_.path() / "events.log"; }
  // Matches whole lines only: the added newline lets the first line match too, and a line still
  // lacking its own newline does not count yet. So "open a" is not found in "open a b".
  bool EventsHave(const std::string& line) const {
    return ("\n" + ReadFile(Events())).find("\n" + line + "\n") != std::string::npos;
  }
  bool WaitForEvent(const std::string& line) {
    return WaitFor([&] { return EventsHave(line); }, 10s);
  }

  // Declared first and so destroyed last: the screen connection goes before the display, and the
  // bus before its folder.
  TempDir dir_;
  VirtualDisplay display_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Screen> screen_;
  fs::path launcher_;
};

TEST_F(LauncherTest, OneWindowAtItsDefaultSizeThatCannotBeNarrowedBelowItsMinimum) {
  // One argument holds a space, so the line checked below also shows that it arrives as one piece.
  auto kelbo = Start({"--first", "kelbo://login", "two words"});
  auto window = screen_->WaitForWindow(kelbo->pid(), 10s);
  ASSERT_TRUE(window) << ReadFile(dir_.path() / "launcher.log");
  ASSERT_TRUE(WaitForEvent("painted"));
  // The event tells that the application painted; this leaves time for the pixels to reach the
  // screen.
  std::this_thread::sleep_for(200ms);

  EXPECT_EQ(screen_->WindowsOf(kelbo->pid()).size(), 1u);
  const auto g = screen_->GeometryOf(*window);
  EXPECT_EQ(g.width, kDefaultWidth);
  EXPECT_EQ(g.height, kDefaultHeight);
  const auto min = screen_->MinimumSizeOf(*window);
  ASSERT_TRUE(min);
  EXPECT_EQ(min->first, kMinimumWidth);
  EXPECT_LE(min->second, 1) << "no minimum height of its own";

  // The program name never reaches the application; the rest arrives in order.
  EXPECT_TRUE(EventsHave("args=--first|kelbo://login|two words"));
  EXPECT_TRUE(EventsHave("plugins=SecureStoragePlugin,GtkPlugin,UrlLauncherPlugin"));
  EXPECT_TRUE(EventsHave("app-id=com.kelbo.app"));

  // At a height of 860 the samples are at rows 215 and 645, either side of the colour's edge at
  // 430.
  EXPECT_TRUE(SamePixel(screen_->PixelAt(*window, g.width / 2, g.height / 4), kAppColour));
  EXPECT_TRUE(SamePixel(screen_->PixelAt(*window, g.width / 2, g.height * 3 / 4), {0, 0, 0}))
      << "the view's background is black";
  EXPECT_TRUE(screen_->SaveScreenshot(*window, fs::path(KELBO_TEST_ARTEFACTS) / "test-app.png"));
}

TEST_F(LauncherTest, TheShippedApplicationOpensOnItsSplash) {
  // A folder of its own, because the fixture's already holds the test application's bundle.
  TempDir other("kelbo-real");
  const fs::path real = MakeBundle(other.path(), KELBO_REAL_APP);
  Env env = LauncherEnv();
  Process kelbo({real.string()}, env, dir_.path() / "launcher.log");
  auto window = screen_->WaitForWindow(kelbo.pid(), 10s);
  ASSERT_TRUE(window) << ReadFile(dir_.path() / "launcher.log");
  // This test waits a fixed time for the first paint and does not rely on the events file.
  std::this_thread::sleep_for(300ms);
  const auto g = screen_->GeometryOf(*window);
  EXPECT_EQ(g.width, kDefaultWidth);
  EXPECT_EQ(screen_->NameOf(*window), "Kelbo");
  // The splash's deep blue background from top to bottom, not the view's black.
  for (int y : {5, g.height / 4, g.height - 5}) {
    EXPECT_FALSE(SamePixel(screen_->PixelAt(*window, g.width / 2, y), {0, 0, 0})) << y;
  }
  EXPECT_TRUE(screen_->SaveScreenshot(*window, fs::path(KELBO_TEST_ARTEFACTS) / "kelbo.png"));
}

// The application takes its time to build its first screen: the window stays hidden until the
// first frame has been painted, never showing an empty window.
TEST_F(LauncherTest, NothingIsShownBeforeTheFirstFrame) {
  // The delay makes the gap between start and first frame long enough to catch a window shown too
  // early.
  auto kelbo = Start({}, {{"KELBO_TEST_ENTRY_DELAY_MS", "700"}});
  const auto start = std::chrono::steady_clock::now();
  std::optional<Window> window;
  bool painted_when_shown = false;
  WaitFor(
      [&] {
        auto ws = screen_->WindowsOf(kelbo->pid());
        if (ws.empty()) return false;
        window = ws.front();
        // Read in the same poll that first sees the window. Looked up after the wait, a late paint
        // could pass for an early one.
        painted_when_shown = EventsHave("painted");
        return true;
      },
      10s);
  ASSERT_TRUE(window);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_TRUE(painted_when_shown) << "the window came up before the application's first frame";
}

TEST_F(LauncherTest, ASecondStartExitsAndBringsTheFirstWindowToTheFront) {
  auto first = Start();
  auto window = screen_->WaitForWindow(first->pid(), 10s);
  ASSERT_TRUE(window);
  // The first instance must be past its entry before the second starts, so that the second meets a
  // running application.
  ASSERT_TRUE(WaitForEvent("entry-done"));

  // Without something above it, the first window would already be in front and raising it would
  // show nothing.
  Window cover = screen_->OpenCoverWindow(screen_->GeometryOf(*window));
  ASSERT_GT(screen_->StackingIndex(cover), screen_->StackingIndex(*window));

  auto second = Start({"not-a-link.txt"});
  EXPECT_EQ(second->Wait(10s), 0);
  EXPECT_TRUE(screen_->WindowsOf(second->pid()).empty());
  EXPECT_TRUE(
      WaitFor([&] { return screen_->StackingIndex(*window) > screen_->StackingIndex(cover); }, 5s))
      << "the first window did not come to the front";
  EXPECT_EQ(screen_->WindowsOf(first->pid()).size(), 1u);
  // A wait of no time only asks for the exit status; none means the process is still running.
  EXPECT_EQ(first->Wait(0ms), std::nullopt) << "the first instance keeps running";
  EXPECT_EQ(ReadFile(Events()).find("not-a-link.txt"), std::string::npos);
}

TEST_F(LauncherTest, LinksGivenToASecondStartReachTheFirstInstancesOpenEvent) {
  auto first = Start();
  ASSERT_TRUE(screen_->WaitForWindow(first->pid(), 10s));
  ASSERT_TRUE(WaitForEvent("entry-done"));
  // The dash stands for a start without a link.
  EXPECT_TRUE(EventsHave("initial=-"));

  const std::string web = std::string("https://") + KELBO_LINK_HOST + "/a?deep_link_sub1=u1";
  // Two links that should pass, mixed with a file name and a web address on another host that
  // should not.
  auto second =
      Start({"kelbo://settings", "notes.txt", web, "https://elsewhere.example/a?deep_link_sub1=x"});
  EXPECT_EQ(second->Wait(10s), 0);
  // Both links arrive in one open event, in the order they were given, with the file name between
  // them gone.
  EXPECT_TRUE(WaitForEvent("open kelbo://settings " + web)) << ReadFile(Events());
  EXPECT_EQ(ReadFile(Events()).find("elsewhere.example"), std::string::npos);
  EXPECT_EQ(ReadFile(Events()).find("notes.txt"), std::string::npos);

  // An upper-case scheme without slashes is a link too, and reaches the application spelled as it
  // was typed.
  auto third = Start({"KELBO:speedtest"});
  EXPECT_EQ(third->Wait(10s), 0);
  EXPECT_TRUE(WaitForEvent("open KELBO:speedtest")) << ReadFile(Events());
  EXPECT_EQ(screen_->WindowsOf(first->pid()).size(), 1u);
}

// A browser hands a kelbo: link to the desktop, which starts the handler its entry names.
TEST_F(LauncherTest, TheDesktopEntryHandsSchemeLinksToTheRunningInstance) {
  const fs::path apps = dir_.path() / "xdg/applications";
  fs::create_directories(apps);
  std::string entry = ReadFile(KELBO_DESKTOP_ENTRY);
  const std::string shipped_exec = std::string("Exec=") + KELBO_TEST_BUNDLE_LAUNCHER;
  // Checked first, as the replacement below relies on finding this text and leaves the " %u" after
  // it in place for the link.
  ASSERT_NE(entry.find(shipped_exec + " %u\n"), std::string::npos) << entry;
  // The entry names the launcher of another bundle; it is pointed at the one this test runs.
  entry.replace(entry.find(shipped_exec), shipped_exec.size(), "Exec=" + launcher_.string());
  std::ofstream(apps / "com.kelbo.app.desktop") << entry;
  // What update-desktop-database writes for the entry once it is installed.
  std::ofstream(apps / "mimeinfo.cache")
      << "[MIME Cache]\nx-scheme-handler/kelbo=com.kelbo.app.desktop;\n";

  auto first = Start();
  ASSERT_TRUE(screen_->WaitForWindow(first->pid(), 10s));
  ASSERT_TRUE(WaitForEvent("entry-done"));

  Env env = LauncherEnv();
  // Keeps the lookup to the entry written above, away from the host's own handlers and defaults.
  // The bus address stays the fixture's, which is how the launcher that gio starts can find the
  // first instance.
  env["XDG_DATA_DIRS"] = (dir_.path() / "xdg").string();
  env["XDG_DATA_HOME"] = (dir_.path() / "xdg-home").string();
  env["XDG_CONFIG_HOME"] = (dir_.path() / "xdg-config").string();
  env["XDG_CONFIG_DIRS"] = (dir_.path() / "xdg-config").string();
  Process browser({"gio", "open", "kelbo://settings?from=browser"}, env, dir_.path() / "gio.log");
  // This is the exit status of gio; the events file shows whether the link arrived.
  EXPECT_EQ(browser.Wait(10s), 0) << ReadFile(dir_.path() / "gio.log");
  EXPECT_TRUE(WaitForEvent("open kelbo://settings?from=browser")) << ReadFile(Events());
  EXPECT_EQ(screen_->WindowsOf(first->pid()).size(), 1u);
}

// A link given to the very first start shows up twice: as the initial link and as an open event.
TEST_F(LauncherTest, ALinkThatStartsTheApplicationIsItsInitialLink) {
  auto kelbo = Start({"kelbo://multi_hop"});
  ASSERT_TRUE(screen_->WaitForWindow(kelbo->pid(), 10s));
  EXPECT_TRUE(WaitForEvent("open kelbo://multi_hop")) << ReadFile(Events());
  EXPECT_TRUE(EventsHave("initial=kelbo://multi_hop"));
}

// Only the window manager named GNOME Shell gets a header bar drawn by the application. A missing
// manager, one without a name and any other name tried here keep the plain title, which is then
// checked by name.
TEST_F(LauncherTest, TheTitleBarFollowsTheWindowManagersName) {
  struct Case {
    const char* label;
    bool publish;
    const char* name;
    bool header_bar;
  } cases[] = {
      {"no window manager", false, nullptr, false},
      {"a window manager without a name", true, nullptr, false},
      {"Openbox", true, "Openbox", false},
      {"GNOME Shell", true, "GNOME Shell", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The manager must be in place before the launcher starts, as each case looks at a newly
    // started window.
    if (c.publish) {
      screen_->PublishWindowManager(c.name);
    } else {
      screen_->RemoveWindowManager();
    }
    auto kelbo = Start();
    auto window = screen_->WaitForWindow(kelbo->pid(), 10s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(WaitForEvent("painted"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(screen_->DrawsOwnTitleBar(*window), c.header_bar);
    if (!c.header_bar) {
      EXPECT_EQ(screen_->NameOf(*window), "Kelbo");
    }
    if (c.header_bar) {
      // The header bar sits above the application's first row of pixels.
      EXPECT_FALSE(SamePixel(screen_->PixelAt(*window, kDefaultWidth / 2, 5), kAppColour));
      EXPECT_TRUE(screen_->SaveScreenshot(
          *window, fs::path(KELBO_TEST_ARTEFACTS) / "header-bar-gnome-shell.png"));
    } else {
      // Without a header bar the application's colour begins at the top, so row 5 already shows
      // it.
      EXPECT_TRUE(SamePixel(screen_->PixelAt(*window, kDefaultWidth / 2, 5), kAppColour));
    }
    // Both steps keep the rounds apart: a running instance would take over the next start, and an
    // old "painted" line would end the next wait at once.
    kelbo->Terminate();
    fs::remove(Events());
  }
}

TEST_F(LauncherTest, WhenRegistrationFailsItWarnsAndExitsWithStatusOne) {
  TempDir bus_dir("kelbo-bus");
  // A second bus, set up with the application's own name to refuse; the fixture's bus stays unused
  // here.
  SessionBus refusing(bus_dir.path(), {"com.kelbo.app"});
  auto kelbo = Start({}, {{"DBUS_SESSION_BUS_ADDRESS", refusing.address()}});
  EXPECT_EQ(kelbo->Wait(10s), 1);
  EXPECT_NE(ReadFile(dir_.path() / "launcher.log").find("Failed to register: "), std::string::npos);
  // The test application writes this file once it runs, so its absence shows that it never got
  // that far.
  EXPECT_FALSE(fs::exists(Events())) << "no window, no application";
}

}  // namespace
}  // namespace kelbo::uitest
