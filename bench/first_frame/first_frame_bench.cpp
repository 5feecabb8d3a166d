// Starts the launcher again and again on a private X display and session bus and measures the
// time from the start of the process to its window being on screen. The window appears only
// once the application's first frame has been painted, so this is the time to the first frame.
//
//   first_frame_bench [runs]      (default 20; target: median under 300 ms)
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/ui/x_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTargetMs = 300.0;

// Waits for a window of `pid` to be mapped, listening for map events on the root window rather
// than polling, so that the measurement does not carry a polling interval.
bool WaitForMap(kelbo::uitest::Screen& screen, pid_t pid, std::chrono::milliseconds timeout) {
  Display* d = screen.display();
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!screen.WindowsOf(pid).empty()) return true;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d), &fds);
    timeval tv{0, 2000};
    select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, &tv);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  kelbo::uitest::TempDir dir("kelbo-bench");
  kelbo::uitest::VirtualDisplay display;
  kelbo::uitest::SessionBus bus(dir.path());
  kelbo::uitest::Screen screen(display.name());
  XSelectInput(screen.display(), DefaultRootWindow(screen.display()), SubstructureNotifyMask);
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  const kelbo::uitest::Env env{{"PATH", "/usr/bin:/bin"},
                               {"DISPLAY", display.name()},
                               {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                               {"GDK_BACKEND", "x11"},
                               {"NO_AT_BRIDGE", "1"},
                               {"HOME", (dir.path() / "home").string()},
                               {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    kelbo::uitest::Process kelbo({KELBO_BENCH_LAUNCHER}, env, dir.path() / "launcher.log");
    if (!WaitForMap(screen, kelbo.pid(), 10s)) {
      std::fprintf(stderr, "run %d: no window within 10 s\n", i + 1);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    kelbo.Terminate();
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  std::printf(
      "first frame: runs=%d min=%.1f ms median=%.1f ms p90=%.1f ms max=%.1f ms "
      "(target < %.0f ms: %s)\n",
      runs, ms.front(), median, p90, ms.back(), kTargetMs, median < kTargetMs ? "met" : "missed");
  return 0;
}
