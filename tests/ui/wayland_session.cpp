/*
 * Runs weston as a child process and reads its screen back as pixels. The constructor writes the
 * configuration, starts the compositor and returns once a screenshot shows the bare desktop, so a
 * caller can connect clients straight away with ClientEnv. Screenshot runs an outside client that
 * leaves a PNG in the shots folder, then loads that into a Shot. WaitForSteadyWindow repeats this
 * and compares extents until a window has stopped moving. The screenshots of one Compositor share
 * that folder, which is emptied for each, so they must be taken one at a time.
 */
#include "tests/ui/wayland_session.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kelbo::uitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<Shot::Box> Shot::ExtentOfAllBut(std::uint32_t background) const {
  // Starts inside out, so the first differing pixel sets all four sides: a single pixel at (3, 5)
  // gives 3, 5, 4, 6. With none, x1 stays -1.
  Box b{width, height, -1, -1};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (At(x, y) == background) continue;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x + 1);
      b.y1 = std::max(b.y1, y + 1);
    }
  }
  if (b.x1 < 0) return std::nullopt;
  return b;
}

bool Shot::SavePng(const fs::path& png) const {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  auto* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y) {
    // Copied row by row because cairo's stride may be wider than width * 4 bytes.
    std::copy_n(pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                width, reinterpret_cast<std::uint32_t*>(data + y * stride));
  }
  // Cairo must be told that its pixels were changed directly.
  cairo_surface_mark_dirty(s);
  fs::create_directories(png.parent_path());
  const bool ok = cairo_surface_write_to_png(s, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

Compositor::Compositor(const fs::path& dir, int scale, int width, int height)
    : dir_(dir / ("weston-" + std::to_string(scale))),
      runtime_(dir_ / "run"),
      socket_("kelbo-wayland-" + std::to_string(getpid())),
      scale_(scale) {
  fs::create_directories(runtime_);
  // The XDG rules want a runtime folder that only its owner can enter.
  fs::permissions(runtime_, fs::perms::owner_all);
  fs::create_directories(dir_ / "shots");
  // No panel, no animations, no screen lock: the desktop is one colour and a window is drawn
  // where it ends up at once.
  std::ofstream(dir_ / "weston.ini") << "[core]\nidle-time=0\n"
                                        "[shell]\nbackground-color=0xffffffff\n"
                                        "panel-position=none\nlocking=false\nanimation=none\n"
                                        "startup-animation=none\nclose-animation=none\n"
                                        "focus-animation=none\n";
  // --debug lets any client (the screenshooter among them) use weston's private protocols.
  weston_.emplace(
      std::vector<std::string>{
          "weston", "--backend=headless-backend.so", "--use-pixman",
          "--width=" + std::to_string(width), "--height=" + std::to_string(height),
          "--scale=" + std::to_string(scale), "--socket=" + socket_,
          "--config=" + (dir_ / "weston.ini").string(), "--idle-time=0", "--debug"},
      Env{{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime_.string()}}, dir_ / "weston.log");
  // Ready once its socket is there and the desktop has been painted.
  const bool ready = WaitFor(
      [&] {
        // Until the socket exists, a screenshot client would have nothing to connect to.
        if (!fs::exists(runtime_ / socket_)) return false;
        auto shot = Screenshot();
        return shot && shot->At(0, 0) == kDesktop;
      },
      15s);
  // The destructor of Compositor does not run after this throw, but its finished members, weston_
  // among them, are still destroyed.
  if (!ready) throw std::runtime_error("weston did not come up: " + Log());
}

Compositor::~Compositor() = default;

Env Compositor::ClientEnv() const {
  return Env{{"WAYLAND_DISPLAY", socket_}, {"XDG_RUNTIME_DIR", runtime_.string()}};
}

std::string Compositor::Log() const { return ReadFile(dir_ / "weston.log"); }

std::optional<Shot> Compositor::Screenshot() {
  const fs::path shots = dir_ / "shots";
  // Emptied first, so a PNG found afterwards comes from this run.
  for (const auto& e : fs::directory_iterator(shots)) fs::remove(e.path());
  Env env = ClientEnv();
  env["PATH"] = "/usr/bin:/bin";
  // It writes into the folder it runs in, under a name of its own.
  Process shooter({"/bin/sh", "-c", "cd \"$1\" && exec weston-screenshooter", "sh", shots.string()},
                  env, dir_ / "screenshooter.log");
  // exec put the screenshooter in the shell's place, so this is its own exit code.
  if (shooter.Wait(10s) != 0) return std::nullopt;
  for (const auto& e : fs::directory_iterator(shots)) {
    if (e.path().extension() != ".png") continue;
    cairo_surface_t* s = cairo_image_surface_create_from_png(e.path().c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      return std::nullopt;
    }
    Shot shot;
    shot.width = cairo_image_surface_get_width(s);
    shot.height = cairo_image_surface_get_height(s);
    // The top byte of an RGB24 pixel is undefined, so it is set to FF below; white read as
    // 0x00FFFFFF would otherwise not equal kDesktop.
    const bool opaque = cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24;
    const auto* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    shot.pixels.reserve(static_cast<std::size_t>(shot.width) * shot.height);
    for (int y = 0; y < shot.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < shot.width; ++x) {
        shot.pixels.push_back(opaque ? (row[x] | 0xFF000000u) : row[x]);
      }
    }
    cairo_surface_destroy(s);
    return shot;
  }
  return std::nullopt;
}

std::optional<Shot> Compositor::WaitForSteadyWindow(std::chrono::milliseconds timeout,
                                                    std::chrono::milliseconds settle) {
  // The window's content may move for ever (an animated background): what has to settle is
  // where the window is and how far it reaches.
  std::optional<Shot::Box> last;
  auto since = std::chrono::steady_clock::now();
  const auto deadline = since + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto shot = Screenshot();
    // A failed screenshot or an empty desktop gives no box and leaves last and since as they are.
    auto box = shot ? shot->ExtentOfAllBut(kDesktop) : std::nullopt;
    if (box) {
      if (!last || last->x0 != box->x0 || last->y0 != box->y0 || last->x1 != box->x1 ||
          last->y1 != box->y1) {
        last = box;
        // A change of extent restarts the settle time: with settle at 1 s and the last change seen
        // at 2.4 s, the earliest return is at 3.4 s.
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= settle) {
        return shot;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

}  // namespace kelbo::uitest
