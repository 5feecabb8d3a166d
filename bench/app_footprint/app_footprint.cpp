// app-footprint: what the shipped application costs while a person leaves it open. The launcher
// and the real application run on a private X server against a stand-in daemon (bound over
// /run/kelbo in a private mount namespace), with a person's preferences that land on the home
// screen. Measured from outside, as for the daemon in bench/daemon_footprint:
//  - CPU of the application's process and of the X server apart, and their sum, with the home
//    screen shown disconnected and then connected;
//  - wake-ups (context switches of every thread) while the window is hidden, the way a window
//    manager hides it when it is minimised or on another workspace;
//  - resident memory after start, on the home screen, and after each round of visiting every
//    tab and the server list (ten rounds by default), to show memory that a visit leaves behind.
// Needs root (the mount namespace).
// --app measures another build of the application library (the landed tree's, for figures
// before a change); --steps takes only the named steps of a round (to find which visit keeps
// memory); --scale runs the window at that many device pixels a point (GDK_SCALE), as on a
// HiDPI screen, on an X screen large enough for it.
//   app-footprint [--seconds N] [--rounds N] [--shots DIR] [--app libapp.so] [--steps a,b]
//                 [--scale N]
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelbo/tunnel_client/testing/fake_daemon.h"
#include "tests/ui/x_session.h"

namespace {

namespace fs = std::filesystem;
namespace ut = kelbo::uitest;
using kelbo::tunnel_client::testing::FakeDaemon;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Args {
  double seconds = 20;
  int rounds = 10;
  fs::path shots;
  fs::path app = KELBO_REAL_APP;
  std::string steps;  // names of the round's steps to take, all when empty
  int scale = 1;
};

// A figure per live thread of a process, so that a measurement counts each thread's own growth
// (threads come and go in a GTK process).
using PerThread = std::map<std::string, double>;

PerThread ReadThreads(pid_t pid) {
  PerThread cpu;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string tid = task.path().filename();
    // CPU time in nanoseconds, to the nanosecond.
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (sched >> ns) cpu["cpu " + tid] = static_cast<double>(ns) / 1e9;
    // Context switches: each is a wake-up of a thread that slept.
    std::ifstream in(task.path() / "status");
    std::string line;
    double switches = 0;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        switches += std::atof(line.substr(line.find(':') + 1).c_str());
      }
    }
    cpu["wake " + tid] = switches;
  }
  return cpu;
}

// What the threads alive at the end spent since `before` (a new thread from zero).
std::pair<double, double> Growth(const PerThread& before, const PerThread& after) {
  double cpu = 0, wake = 0;
  for (const auto& [key, value] : after) {
    auto it = before.find(key);
    const double grown = value - (it == before.end() ? 0 : it->second);
    (key.starts_with("cpu ") ? cpu : wake) += grown;
  }
  return {cpu, wake};
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

struct Cost {
  double wall = 0, app = 0, server = 0;
  long long wakeups = 0;
};

Cost Measure(pid_t app, pid_t server, double seconds) {
  Cost c;
  const PerThread a0 = ReadThreads(app), s0 = ReadThreads(server);
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  c.wall = std::chrono::duration<double>(Steady::now() - t0).count();
  const auto [appCpu, appWake] = Growth(a0, ReadThreads(app));
  c.app = appCpu;
  c.wakeups = static_cast<long long>(appWake);
  c.server = Growth(s0, ReadThreads(server)).first;
  return c;
}

void PrintCost(const char* what, const Cost& c) {
  std::printf(
      "  %-26s app %.2f %%, X server %.2f %%, together %.2f %% of one core; "
      "%.1f wake-ups/s (%.1f s)\n",
      what, 100 * c.app / c.wall, 100 * c.server / c.wall, 100 * (c.app + c.server) / c.wall,
      static_cast<double>(c.wakeups) / c.wall, c.wall);
}

// The launcher finds the daemon only at /run/kelbo/vpn2.sock: in this process's own mount
// namespace (which the launcher inherits) that folder becomes the stand-in's.
bool BindDaemonSocket(const fs::path& socketDir, const fs::path& scratch) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("app-footprint: private mount namespace");
    return false;
  }
  if (!fs::is_directory("/run/kelbo")) {
    // A tmpfs over /run with every entry of the real one bound back, and the folder in it.
    const fs::path old = scratch / "run";
    fs::create_directories(old);
    if (mount("/run", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      std::perror("app-footprint: /run");
      return false;
    }
    for (const auto& e : fs::directory_iterator(old)) {
      const fs::path to = fs::path("/run") / e.path().filename();
      if (e.is_symlink()) {
        fs::create_symlink(fs::read_symlink(e.path()), to);
        continue;
      }
      if (e.is_directory()) {
        fs::create_directory(to);
      } else {
        std::ofstream{to};
      }
      mount(e.path().c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    fs::create_directory("/run/kelbo");
  }
  if (mount(socketDir.c_str(), "/run/kelbo", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("app-footprint: /run/kelbo");
    return false;
  }
  return true;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A person's tap at a point of the window (in the window's points), through XTest.
void Tap(Display* d, Window w, int x, int y, int scale) {
  Window child;
  int rx = 0, ry = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x * scale, y * scale, &rx, &ry, &child);
  XTestFakeMotionEvent(d, -1, rx, ry, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XFlush(d);
  std::this_thread::sleep_for(60ms);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--seconds") {
      a.seconds = std::max(1.0, std::atof(next().c_str()));
    } else if (k == "--rounds") {
      a.rounds = std::max(1, std::atoi(next().c_str()));
    } else if (k == "--shots") {
      a.shots = next();
    } else if (k == "--app") {
      a.app = next();
    } else if (k == "--steps") {
      a.steps = next();
    } else if (k == "--scale") {
      a.scale = std::clamp(std::atoi(next().c_str()), 1, 4);
    } else {
      std::fprintf(stderr,
                   "usage: app-footprint [--seconds N] [--rounds N] [--shots DIR] [--app "
                   "libapp.so] [--steps a,b] [--scale N]\n");
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "app-footprint: needs root (a private mount namespace)\n");
    return 2;
  }
  ut::TempDir dir("kelbo-app-footprint");
  FakeDaemon daemon;
  daemon.setState({{"phase", "idle"}, {"updated_at", Now()}});
  daemon.on("connect", FakeDaemon::Action::silent());
  daemon.on("catalog",
            FakeDaemon::Action::ok(Json{{"version", 7},
                                        {"countries",
                                         {{{"iso", "FR"}, {"cities", {"Paris"}}, {"nodes", 2}},
                                          {{"iso", "US"}, {"cities", {"Dallas"}}, {"nodes", 1}},
                                          {{"iso", "JP"}, {"cities", {"Tokyo"}}, {"nodes", 1}}}},
                                        {"chains", Json::array()}}));
  if (!BindDaemonSocket(fs::path(daemon.path()).parent_path(), dir.path())) return 1;

  ut::VirtualDisplay display(1280 * a.scale, 1024 * a.scale);
  ut::SessionBus bus(dir.path());
  ut::Screen screen(display.name());
  const fs::path data = dir.path() / "home/.local/share/com.kelbo.app";
  fs::create_directories(data);
  std::ofstream(data / "preferences.json")
      << R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true})";
  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  const fs::path launcher = ut::MakeBundle(dir.path(), a.app);
  const fs::path assets = launcher.parent_path() / "data/assets";
  for (const auto& entry : fs::directory_iterator(KELBO_BENCH_ASSETS)) {
    fs::create_symlink(entry.path(), assets / entry.path().filename());
  }
  ut::Env env{{"PATH", "/usr/bin:/bin"},
              {"DISPLAY", display.name()},
              {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
              {"GDK_BACKEND", "x11"},
              {"NO_AT_BRIDGE", "1"},
              {"HOME", (dir.path() / "home").string()},
              {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};
  if (const char* r = std::getenv("GDK_RENDERING")) env["GDK_RENDERING"] = r;
  if (a.scale > 1) env["GDK_SCALE"] = std::to_string(a.scale);
  ut::Process app({launcher.string()}, env, dir.path() / "launcher.log");
  const auto started = Steady::now();
  auto window = screen.WaitForWindow(app.pid(), 15s);
  if (!window) {
    std::fprintf(stderr, "app-footprint: no window\n%s",
                 ut::ReadFile(dir.path() / "launcher.log").c_str());
    return 1;
  }
  const fs::path diag = data / "kelbo_diag.log";
  if (!ut::WaitFor(
          [&] { return ut::ReadFile(diag).find("T4R-85: Home seeding") != std::string::npos; },
          30s)) {
    std::fprintf(stderr, "app-footprint: the home screen did not come\n");
    return 1;
  }
  const double toHome = std::chrono::duration<double>(Steady::now() - started).count();
  std::this_thread::sleep_for(3s);
  const pid_t pid = app.pid();
  const pid_t server = display.pid();
  const long rssStart = StatusKiB(pid, "VmRSS");
  std::printf("kelbo application footprint (%s, GDK_RENDERING=%s, scale %d)\n", a.app.c_str(),
              std::getenv("GDK_RENDERING") ? std::getenv("GDK_RENDERING") : "launcher's", a.scale);
  const auto g = screen.GeometryOf(*window);
  std::printf("  window %d x %d, home screen %.1f s after start\n", g.width, g.height, toHome);
  auto shot = [&](const std::string& name) {
    if (!a.shots.empty()) screen.SaveScreenshot(*window, a.shots / (name + ".png"));
  };
  shot("home_disconnected");

  PrintCost("home, disconnected:", Measure(pid, server, a.seconds));
  const long rssHome = StatusKiB(pid, "VmRSS");

  daemon.setState({{"phase", "connected"}, {"updated_at", Now()}});
  daemon.notify({{"phase", "connected"}, {"updated_at", Now()}});
  daemon.flushPushes();
  std::this_thread::sleep_for(2s);
  shot("home_connected");
  PrintCost("home, connected:", Measure(pid, server, a.seconds));

  // Hidden as a window manager hides a minimised window or one on another workspace.
  XUnmapWindow(screen.display(), *window);
  XSync(screen.display(), False);
  std::this_thread::sleep_for(1s);
  PrintCost("hidden, connected:", Measure(pid, server, a.seconds));
  daemon.setState({{"phase", "idle"}, {"updated_at", Now()}});
  daemon.notify({{"phase", "idle"}, {"updated_at", Now()}});
  daemon.flushPushes();
  std::this_thread::sleep_for(1s);
  PrintCost("hidden, disconnected:", Measure(pid, server, a.seconds));
  XMapWindow(screen.display(), *window);
  XSync(screen.display(), False);
  std::this_thread::sleep_for(2s);
  shot("home_shown_again");

  std::printf("  resident memory after start:       %ld KiB\n", rssStart);
  std::printf("  resident memory on home:          %ld KiB\n", rssHome);
  // A person's round through the screens, tapping where a 480 x 860 window shows them: each
  // tab of the bar, then the server list (the title button) and back.
  struct Step {
    const char* name;
    int x, y;
  };
  const Step round[] = {{"tab_killswitch", 181, 805}, {"tab_multihop", 297, 805},
                        {"tab_tools", 413, 805},      {"tab_vpn", 65, 805},
                        {"servers", 240, 38},         {"servers_back", 38, 38}};
  std::vector<long> after;
  for (int r = 0; r < a.rounds; ++r) {
    for (const Step& s : round) {
      if (!a.steps.empty() &&
          ("," + a.steps + ",").find("," + std::string(s.name) + ",") == std::string::npos) {
        continue;
      }
      Tap(screen.display(), *window, s.x, s.y, a.scale);
      std::this_thread::sleep_for(900ms);
      if (r == 0) shot(s.name);
    }
    std::this_thread::sleep_for(500ms);
    after.push_back(StatusKiB(pid, "VmRSS"));
    std::printf("  resident memory after round %2d:  %ld KiB\n", r + 1, after.back());
  }
  if (after.size() >= 3) {
    // The first round loads each screen's code and artwork once; growth after it is what a
    // visit leaves behind.
    std::printf(
        "  growth from round 2 to round %zu:  %ld KiB (%.1f KiB a round)\n", after.size(),
        after.back() - after[1],
        static_cast<double>(after.back() - after[1]) / static_cast<double>(after.size() - 2));
  }
  if (!a.shots.empty())
    fs::copy_file(dir.path() / "launcher.log", a.shots / "launcher.log",
                  fs::copy_options::overwrite_existing);
  if (!a.shots.empty())
    fs::copy_file(diag, a.shots / "kelbo_diag.log", fs::copy_options::overwrite_existing);
  return app.Wait(10ms) ? 1 : 0;
}
