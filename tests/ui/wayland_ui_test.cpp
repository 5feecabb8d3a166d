// The shipped launcher in a Wayland session: weston's headless back-end, at output scale 1 and
// 2. Without server-side decorations the window draws its own title bar and the shadow around
// it; what the compositor puts on screen must show the desktop through that shadow, never an
// opaque band, the way the window looks on X11.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "tests/ui/wayland_session.h"
#include "tests/ui/x_session.h"

namespace kelbo::uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The desktop in logical pixels: weston multiplies it by the scale. Room for the whole window
// with its shadow.
constexpr int kDesktopWidth = 800;
constexpr int kDesktopHeight = 1100;

struct Case {
  const char* name;
  int scale;
  // The preferences of the person starting the application, and the log line of the screen
  // that they land on.
  const char* preferences;
  const char* shown;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

int Brightest(std::uint32_t p) {
  return std::max({static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                   static_cast<int>(p & 0xFF)});
}

class WaylandWindowTest : public ::testing::TestWithParam<Case> {};

TEST_P(WaylandWindowTest, TheShadowMarginShowsTheDesktopNotABlackBand) {
  const Case out = GetParam();
  TempDir dir("kelbo-wayland");
  Compositor weston(dir.path(), out.scale, kDesktopWidth, kDesktopHeight);
  SessionBus bus(dir.path());
  const fs::path data = dir.path() / "home/.local/share/com.kelbo.app";
  fs::create_directories(data);
  if (*out.preferences != '\0') std::ofstream(data / "preferences.json") << out.preferences;
  const fs::path launcher = MakeBundle(dir.path(), KELBO_REAL_APP);
  // The artwork, so that the screenshots show what a person sees.
  for (const auto& entry : fs::directory_iterator(KELBO_TEST_ASSETS)) {
    fs::create_symlink(entry.path(),
                       launcher.parent_path() / "data/assets" / entry.path().filename());
  }
  Env env = weston.ClientEnv();
  env["PATH"] = "/usr/bin:/bin";
  env["GDK_BACKEND"] = "wayland";
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["NO_AT_BRIDGE"] = "1";
  env["HOME"] = (dir.path() / "home").string();
  Process app({launcher.string()}, env, dir.path() / "launcher.log");

  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(data / "kelbo_diag.log").find(out.shown) != std::string::npos; }, 30s))
      << ReadFile(dir.path() / "launcher.log") << ReadFile(data / "kelbo_diag.log");
  // The screen's first frames, then the window where it stays.
  std::this_thread::sleep_for(1s);
  auto shot = weston.WaitForSteadyWindow(20s, 1s);
  ASSERT_TRUE(shot) << ReadFile(dir.path() / "launcher.log") << weston.Log();
  const std::string png = std::string("wayland-") + out.name + ".png";
  shot->SavePng(fs::path(KELBO_TEST_ARTEFACTS) / png);
  ASSERT_FALSE(app.Wait(0ms)) << "the launcher ended: " << ReadFile(dir.path() / "launcher.log");
  const auto box = shot->ExtentOfAllBut(Compositor::kDesktop);
  ASSERT_TRUE(box);
  const int w = box->x1 - box->x0, h = box->y1 - box->y0;
  // The window with its title bar: at least its default size, in device pixels.
  EXPECT_GE(w, 480 * out.scale);
  EXPECT_GE(h, 860 * out.scale);

  // The outermost band of what the window puts on screen is its shadow over the white desktop:
  // half-dark at worst. An opaque margin shows as black there, on any side.
  const int band = 8 * out.scale;
  int dark = 0;
  std::string first;
  auto look = [&](int x, int y) {
    const std::uint32_t p = shot->At(x, y);
    if (Brightest(p) >= 64) return;
    if (dark++ == 0) first = std::to_string(x - box->x0) + "," + std::to_string(y - box->y0);
  };
  for (int i = 1; i < 8; ++i) {
    const int y = box->y0 + h * i / 8;
    const int x = box->x0 + w * i / 8;
    for (int d = 0; d < band; ++d) {
      look(box->x0 + d, y);
      look(box->x1 - 1 - d, y);
      look(x, box->y0 + d);
      look(x, box->y1 - 1 - d);
    }
  }
  EXPECT_EQ(dark, 0) << "dark pixels in the window's outer band, first at " << first
                     << " of the window's extent (see " << png << ")";
}

constexpr const char* kAtHome = R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true})";

INSTANTIATE_TEST_SUITE_P(
    Screens, WaylandWindowTest,
    ::testing::Values(Case{"PrivacyAtScale1", 1, "", "privacy not accepted → privacy gate"},
                      Case{"PrivacyAtScale2", 2, "", "privacy not accepted → privacy gate"},
                      Case{"HomeAtScale1", 1, kAtHome, "T4R-85: Home seeding"},
                      Case{"HomeAtScale2", 2, kAtHome, "T4R-85: Home seeding"}),
    Name);

}  // namespace
}  // namespace kelbo::uitest
