// The shipped launcher on a HiDPI screen: GDK_SCALE=2 on a private X server. The window has two
// device pixels a point, and what it shows is drawn at that density, with the moving background
// taking its light steps: text and icons have edges one device pixel wide, not the soft edges of
// a picture made at one pixel a point and enlarged.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None.
#include <X11/Xlib.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "tests/ui/app_probe.h"
#include "tests/ui/x_session.h"

namespace kelbo::uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kScale = 2;

struct Image {
  cairo_surface_t* s;
  explicit Image(const fs::path& png) : s(cairo_image_surface_create_from_png(png.c_str())) {}
  ~Image() { cairo_surface_destroy(s); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s); }
  int height() const { return cairo_image_surface_get_height(s); }
  int Luma(int x, int y) const {
    const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(row)[x];
    return static_cast<int>(
        (299 * ((p >> 16) & 0xFF) + 587 * ((p >> 8) & 0xFF) + 114 * (p & 0xFF)) / 1000);
  }
};

// How sharp the edges inside a box of device pixels are: the largest step between the two
// device pixels of one point (across, and down), over the box's range of brightness. Drawn at
// two pixels a point an edge can fall between any two pixels and steps most of the range in one;
// a picture made at one pixel a point and enlarged steps at most a quarter of it inside a point
// (none at all when enlarged to blocks).
double Sharpness(const Image& img, int x0, int y0, int w, int h) {
  x0 = std::max(0, x0 - x0 % kScale);
  y0 = std::max(0, y0 - y0 % kScale);
  const int x1 = std::min(img.width(), x0 + w), y1 = std::min(img.height(), y0 + h);
  int lo = 255, hi = 0, step = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const int l = img.Luma(x, y);
      lo = std::min(lo, l);
      hi = std::max(hi, l);
      if ((x - x0) % kScale == 0 && x + 1 < x1)
        step = std::max(step, std::abs(img.Luma(x + 1, y) - l));
      if ((y - y0) % kScale == 0 && y + 1 < y1)
        step = std::max(step, std::abs(img.Luma(x, y + 1) - l));
    }
  }
  return hi - lo < 48 ? 0 : static_cast<double>(step) / (hi - lo);
}

struct Kind {
  const char* name;
  // Which widgets of the home screen show it.
  bool (*is)(const WidgetJson&);
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class HiDpiTest : public ::testing::TestWithParam<Kind> {};

TEST_P(HiDpiTest, HomeIsDrawnAtTwoDevicePixelsAPoint) {
  TempDir dir("kelbo-hidpi");
  VirtualDisplay display(1280 * kScale, 1024 * kScale);
  SessionBus bus(dir.path());
  Screen screen(display.name());
  const fs::path data = dir.path() / "home/.local/share/com.kelbo.app";
  fs::create_directories(data);
  std::ofstream(data / "preferences.json")
      << R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true})";
  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  const fs::path launcher = MakeBundle(dir.path(), KELBO_REAL_APP);
  for (const auto& entry : fs::directory_iterator(KELBO_TEST_ASSETS)) {
    fs::create_symlink(entry.path(),
                       launcher.parent_path() / "data/assets" / entry.path().filename());
  }
  const fs::path probe = dir.path() / "probe.sock";
  Process app({launcher.string()},
              Env{{"PATH", "/usr/bin:/bin"},
                  {"DISPLAY", display.name()},
                  {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                  {"GDK_BACKEND", "x11"},
                  {"GDK_SCALE", std::to_string(kScale)},
                  {"NO_AT_BRIDGE", "1"},
                  {"LANG", "en_US.UTF-8"},
                  {"HOME", (dir.path() / "home").string()},
                  {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                  {"GTK_MODULES", KELBO_WIDGET_PROBE},
                  {"KELBO_UI_PROBE", probe.string()}},
              dir.path() / "launcher.log");
  auto window = screen.WaitForWindow(app.pid(), 20s);
  ASSERT_TRUE(window) << ReadFile(dir.path() / "launcher.log");
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile(data / "kelbo_diag.log").find("T4R-85: Home seeding") != std::string::npos;
      },
      30s));
  // The moving background has taken several steps: what is on screen now is its light path's.
  std::this_thread::sleep_for(3s);

  const auto g = screen.GeometryOf(*window);
  EXPECT_EQ(g.width, 480 * kScale);
  EXPECT_EQ(g.height, 860 * kScale);
  const fs::path png =
      fs::path(KELBO_TEST_ARTEFACTS) / (std::string("hidpi-") + GetParam().name + ".png");
  ASSERT_TRUE(screen.SaveScreenshot(*window, png));
  Image img(png);
  ASSERT_TRUE(img.ok());

  // The probe gives places in points on the root window.
  WidgetJson tree = ProbeWindows(probe);
  ASSERT_FALSE(tree.empty());
  Window child;
  int wx = 0, wy = 0;
  XTranslateCoordinates(screen.display(), *window, DefaultRootWindow(screen.display()), 0, 0, &wx,
                        &wy, &child);
  int measured = 0, sharp = 0;
  std::string seen;
  for (const WidgetJson* w : FindWidgets(tree.front(), [&](const WidgetJson& n) {
         return n["shown"].get<bool>() && n["w"].get<int>() >= 8 && n["h"].get<int>() >= 8 &&
                GetParam().is(n);
       })) {
    const int x = (*w)["x"].get<int>() * kScale - wx, y = (*w)["y"].get<int>() * kScale - wy;
    const int bw = (*w)["w"].get<int>() * kScale, bh = (*w)["h"].get<int>() * kScale;
    if (x < 0 || y < 0 || x + bw > g.width || y + bh > g.height) continue;
    const double s = Sharpness(img, x, y, bw, bh);
    if (s == 0) continue;  // nothing drawn there to judge
    ++measured;
    if (s >= 0.5) ++sharp;
    seen +=
        " " + std::to_string(s).substr(0, 4) + "@" + std::to_string(x) + "," + std::to_string(y);
  }
  ASSERT_GE(measured, 3) << "too few " << GetParam().name << " on home to judge";
  EXPECT_GE(sharp * 4, measured * 3) << GetParam().name << " with soft edges, sharpness:" << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Home, HiDpiTest,
    ::testing::Values(
        // The application's own drawn widgets of an icon's size: the pictures of its icon set.
        Kind{"Icons",
             [](const WidgetJson& n) {
               return n["type"].get<std::string>() == "gtkmm__GtkWidget" &&
                      n["w"].get<int>() >= 12 && n["w"].get<int>() <= 40 &&
                      n["h"].get<int>() >= 12 && n["h"].get<int>() <= 40;
             }},
        Kind{"Labels",
             [](const WidgetJson& n) {
               return n["type"].get<std::string>().find("Label") != std::string::npos &&
                      !n["text"].get<std::string>().empty();
             }}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelbo::uitest
