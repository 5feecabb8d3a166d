// Measures, on a private X server:
//  1. the CPU this process spends on a 480 x 860 window showing AnimatedGradientBackground;
//  2. the time of each frame (layout and paint) of the gallery's busiest page ("home": the
//     animated background, the world map, frosted bars, glass controls) while it animates and
//     scrolls.
// Both count the X server's CPU apart: with GDK's default X11 rendering the server does much of
// the drawing, so the client's CPU alone understates what a window costs. Rendering is the
// launcher's (GDK_RENDERING=image) unless GDK_RENDERING says otherwise; GDK_RENDERING=similar
// measures GDK's default.
//   widgets_bench [seconds]
#include <glibmm/main.h>
#include <gtkmm/window.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/tools/gallery/gallery_pages.h"
#include "tests/ui/x_session.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

void run(double seconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  kelbo::toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                               std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 5000));
}

struct FrameTimes {
  gint64 start = 0;
  std::vector<double> ms;
  gint64 drawStart = 0;
  std::vector<double> drawMs;
  gint64 cpuStart = 0;
  std::vector<double> cpuMs;
};

// CPU time of this thread, in microseconds: what a frame costs us, apart from a busy machine.
gint64 threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<gint64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// CPU time of a process's main thread in seconds, to the nanosecond (0 when unknown). Xvfb
// renders on its main thread.
double processCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return in ? ns / 1e9 : 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  kelbo::uitest::VirtualDisplay display;
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_RENDERING", "image", 0);
  std::printf("rendering: GDK_RENDERING=%s\n", std::getenv("GDK_RENDERING"));
  if (!kelbo::gallery::initGtk()) {
    std::fprintf(stderr, "widgets_bench: no display\n");
    return 1;
  }
  kelbo::app::setAssetsDir(KELBO_BENCH_ASSETS);

  {
    Gtk::Window window;
    window.set_default_size(kelbo::gallery::kWidth, kelbo::gallery::kHeight);
    auto* bg = Gtk::make_managed<kelbo::app::AnimatedGradientBackground>(
        kelbo::app::Assets::onboardingBg4);
    window.add(*bg);
    window.show_all();
    run(1.5);
    const double cpu0 = cpuSeconds();
    const double server0 = processCpuSeconds(display.pid());
    const long draws0 = bg->drawCount();
    const auto t0 = std::chrono::steady_clock::now();
    run(seconds);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const double server = processCpuSeconds(display.pid()) - server0;
    std::printf(
        "AnimatedGradientBackground 480x860: %.2f %% of one core over %.1f s, %.1f redraws/s"
        " (X server: %.2f %%, together %.2f %%)\n",
        100.0 * cpu / wall, wall, (bg->drawCount() - draws0) / wall, 100.0 * server / wall,
        100.0 * (cpu + server) / wall);
  }

  kelbo::gallery::GalleryWindow window(true);
  window.show();
  window.showPage("home", false);
  run(1.0);
  FrameTimes frames;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  // A frame begins with "before-paint": not every frame has an "update" phase (only those with
  // an animation ticking).
  g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                     static_cast<FrameTimes*>(data)->start = g_get_monotonic_time();
                     static_cast<FrameTimes*>(data)->cpuStart = threadCpuUs();
                   }),
                   &frames);
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                     auto* f = static_cast<FrameTimes*>(data);
                     if (f->start) f->ms.push_back((g_get_monotonic_time() - f->start) / 1000.0);
                     if (f->cpuStart) f->cpuMs.push_back((threadCpuUs() - f->cpuStart) / 1000.0);
                     f->cpuStart = 0;
                     f->start = 0;
                   }),
                   &frames);
  // The render alone: the window's draw, from its first handler to after its last.
  window.signal_draw().connect(
      [&frames](const Cairo::RefPtr<Cairo::Context>&) {
        frames.drawStart = g_get_monotonic_time();
        return false;
      },
      false);
  window.signal_draw().connect(
      [&frames](const Cairo::RefPtr<Cairo::Context>&) {
        if (frames.drawStart) {
          frames.drawMs.push_back((g_get_monotonic_time() - frames.drawStart) / 1000.0);
        }
        frames.drawStart = 0;
        return false;
      },
      true);
  // Keep the page scrolling under its frosted bar while the background moves.
  auto* view = window.get<kelbo::app::TabScrollView>("tabScroll");
  int step = 0;
  auto tick = Glib::signal_timeout().connect(
      [&] {
        if (view) view->controller()->jumpTo(20 + (step++ % 40));
        return true;
      },
      16);
  const double cpu0 = cpuSeconds();
  const double server0 = processCpuSeconds(display.pid());
  const auto t0 = std::chrono::steady_clock::now();
  run(seconds);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const double server = processCpuSeconds(display.pid()) - server0;
  tick.disconnect();
  auto& ms = frames.ms;
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("home page: no frames\n");
    return 1;
  }
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  std::printf(
      "home page (animating and scrolling): %zu frames in %.1f s, %.1f %% of one core\n"
      "  whole frame (update to after-paint, with the upload to the X server): p50 %.2f ms, "
      "p95 %.2f ms, max %.2f ms\n"
      "  render (the window's draw): p50 %.2f ms, p95 %.2f ms\n"
      "  CPU time of a whole frame: p50 %.2f ms, p95 %.2f ms\n"
      "  X server: %.1f %% of one core, %.2f ms per frame on average (client and server"
      " together: %.2f ms per frame)\n",
      ms.size(), wall, 100.0 * cpu / wall, pct(0.5), pct(0.95), ms.back(),
      percentile(frames.drawMs, 0.5), percentile(frames.drawMs, 0.95),
      percentile(frames.cpuMs, 0.5), percentile(frames.cpuMs, 0.95), 100.0 * server / wall,
      1000.0 * server / ms.size(), 1000.0 * (cpu + server) / ms.size());
  return 0;
}
