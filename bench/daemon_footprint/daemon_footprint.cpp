// kelbosvc's footprint: the daemon runs in a client namespace with private daemon paths, and
// this program reads its resident memory and CPU time while it idles, counts how often its
// threads wake, and times `state` calls over the socket.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon_netns/daemon_client.h"
#ifdef KELBO_FOOTPRINT_TESTBED
#include "testbed/service/testbed.h"
#endif

namespace {

using namespace kelbo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Values used when an option is left out. An empty binary makes main refuse to run, and main
// raises both numbers to at least 1, so the figures later divided by the elapsed time cover a real
// interval.
struct Args {
  std::string binary;
  int idle_seconds = 20;
  int calls = 1000;
};

// utime + stime of the whole process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field of stat is the command name in parentheses, which may itself hold spaces or a
  // closing parenthesis. Splitting therefore starts after the last one; the + 2 steps over it and
  // the space that follows. An unreadable file gives empty text, so no parenthesis is found and
  // the result is -1.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // Fields from the state on: utime and stime are the 12th and 13th of them.
  if (f.size() < 13) return -1;
  // f[0] is the state, field 3 of the stat line, so f[11] is field 14 (utime) and f[12] is field
  // 15 (stime).
  return std::stoll(f[11]) + std::stoll(f[12]);
}

// Context switches of every thread: each one is a wake-up of a thread that slept.
long long Switches(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  // With the error code passed in, a task folder that cannot be opened yields an end iterator, so
  // the loop is skipped and the total stays 0.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      // rfind with position 0 tests only the start of the line, so the nonvoluntary line does not
      // also match the shorter name and each counter is added once.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atoll(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return total;
}

// A "Name:   N kB" field of /proc/<pid>/status.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For the field RssAnon and a line "RssAnon:    5120 kB", the offset 7 + 1 lands after the
    // colon; atol skips the blanks and stops at the unit, giving 5120. A field that is not found
    // gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Counts the entries of the task folder, one for each live thread; a folder that cannot be opened
// counts as 0.
int ThreadCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// ticks and switches are differences over the interval, while the memory figures and the thread
// count are single readings taken at its end.
struct Idle {
  double seconds = 0;
  long long ticks = 0;
  long long switches = 0;
  long rss_kib = 0;
  long anon_kib = 0;  // the part that is the daemon's own, not shared library pages
  int threads = 0;
};

// Sleeps `seconds` and reads what the daemon spent meanwhile.
Idle MeasureIdle(netns_testing::Process& p, int seconds) {
  Idle m;
  const pid_t pid = p.pid();
  // Both counters run from the start of the process, so they are read before the sleep and
  // subtracted after it.
  const long long cpu0 = CpuTicks(pid), sw0 = Switches(pid);
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // A sleep may last longer than asked, so the rates are divided by the measured time and not by
  // the requested one.
  m.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  m.ticks = CpuTicks(pid) - cpu0;
  m.switches = Switches(pid) - sw0;
  m.rss_kib = p.RssKiB();
  m.anon_kib = StatusKiB(pid, "RssAnon");
  m.threads = ThreadCount(pid);
  return m;
}

void PrintIdle(const char* what, const Idle& m) {
  const long tick = ::sysconf(_SC_CLK_TCK);
  std::printf("  resident memory, %-10s       %ld KiB (%.1f MiB; %ld KiB anonymous), %d threads\n",
              what, m.rss_kib, m.rss_kib / 1024.0, m.anon_kib, m.threads);
  // Ticks become seconds of CPU through the system's tick rate: at 100 ticks a second, 4 ticks in
  // 20 s are 0.04 s of CPU, or 0.200% of one core.
  std::printf(
      "  CPU, %-10s                   %.3f%% of one core (%lld ticks of 1/%ld s in %.1f s)\n", what,
      100.0 * static_cast<double>(m.ticks) / static_cast<double>(tick) / m.seconds, m.ticks, tick,
      m.seconds);
  std::printf("  thread wake-ups, %-10s       %.2f per second (%lld in %.1f s)\n", what,
              static_cast<double>(m.switches) / m.seconds, m.switches, m.seconds);
}

#ifdef KELBO_FOOTPRINT_TESTBED
// The daemon connected to the local test service, with no traffic of its own but the tunnel's.
int MeasureConnected(int seconds) {
  auto config = testbed::LoadTestbedConfig(testbed::DefaultConfigPath());
  if (!config) {
    std::printf("  connected: testbed configuration: %s\n", config.error().message().c_str());
    return 1;
  }
  testbed::TestbedOptions o;
  o.config = *config;
  auto tb = testbed::Testbed::Start(o);
  auto paths = netns_testing::PrivateDaemonPaths::Create();
  if (!tb || !paths) {
    std::printf("  connected: the test service did not start: %s\n",
                (!tb ? tb.error() : paths.error()).message().c_str());
    return 1;
  }
  auto mounts = (*tb)->DaemonMounts(*paths);
  if (!mounts) return 1;
  auto d = daemon_testing::Daemon::Start(KELBO_FOOTPRINT_TESTBED, (*tb)->ClientNs(), *paths, {},
                                         &*mounts);
  if (!d || !d->WaitReady()) {
    std::printf("  connected: the daemon did not start\n");
    return 1;
  }
  const auto c0 = Steady::now();
  // The timing covers the whole call up to its reply, which may take up to 150 s.
  auto r = daemon_testing::Call(d->socket(), "connect", {{"country", "DE"}, {"kill_switch", true}},
                                150s);
  const double connect_s = std::chrono::duration<double>(Steady::now() - c0).count();
  if (!r || (*r)["result"]["ok"] != true) {
    std::printf("  connected: the connect failed: %s\n",
                r ? r->dump().c_str() : r.error().message().c_str());
    return 1;
  }
  std::printf("  connect to the test service:      %.2f s\n", connect_s);
  // Past the session's first ticks.
  std::this_thread::sleep_for(3s);
  PrintIdle("connected", MeasureIdle(d->proc(), seconds));
  // The daemon's exit on SIGTERM is part of the result, so a non-zero status here also makes main
  // return 1.
  return d->Signal(SIGTERM) == 0 ? 0 : 1;
}
#endif

// Takes the values by copy because it sorts them, then picks the nearest index. With 1000 values
// and p = 0.99, 0.99 * 999 + 0.5 = 989.51, so index 989 is returned; p = 1.0 gives the largest
// value.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Consumes the following argument by advancing i. At the end of the list it gives an empty
    // string, which atoi reads as 0 and the callers raise to 1.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--binary") {
      a.binary = next();
    } else if (k == "--default-binary") {
      // The value is read even when it is not used, so that it is not parsed as an option. An
      // explicit --binary wins in either order.
      std::string b = next();
      if (a.binary.empty()) a.binary = b;
    } else if (k == "--idle") {
      a.idle_seconds = std::max(1, std::atoi(next().c_str()));
    } else if (k == "--calls") {
      a.calls = std::max(1, std::atoi(next().c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: daemon-footprint [--idle seconds] [--calls n] [--binary path]\n");
      return 2;
    }
  }
  if (a.binary.empty()) {
    std::fprintf(stderr, "daemon-footprint: no daemon binary given\n");
    return 2;
  }
  if (!netns_testing::Available()) {
    std::fprintf(stderr, "daemon-footprint: needs root and network namespaces\n");
    return 2;
  }
  // net and paths are declared before d, so they are destroyed after it and outlast the daemon
  // that uses them.
  auto net = daemon_testing::ClientNet::Create("fp");
  auto paths = netns_testing::PrivateDaemonPaths::Create();
  if (!net || !paths) {
    std::fprintf(stderr, "daemon-footprint: set-up failed: %s\n",
                 (!net ? net.error() : paths.error()).message().c_str());
    return 1;
  }
  auto d = daemon_testing::Daemon::Start(a.binary, net->client, *paths);
  if (!d || !d->WaitReady()) {
    std::fprintf(stderr, "daemon-footprint: the daemon did not start: %s\n",
                 d ? d->Output().c_str() : d.error().message().c_str());
    return 1;
  }

  // Let start-up work (first network reading, start-up telemetry send) finish.
  std::this_thread::sleep_for(3s);
  const long rss_start = d->proc().RssKiB();
  // Idle cost is measured before the calls below, so their work does not enter the CPU and wake-up
  // figures.
  const Idle idle = MeasureIdle(d->proc(), a.idle_seconds);

  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(a.calls));
  int failures = 0;
  for (int i = 0; i < a.calls; ++i) {
    const auto c0 = Steady::now();
    auto r = daemon_testing::CallLine(d->socket(), R"({"cmd":"state"})", 5s);
    const auto c1 = Steady::now();
    // A failed call is counted here, yet its time still goes into ms, so a timeout shows up in the
    // percentiles.
    if (!r || !r->starts_with(R"({"ok":true)")) ++failures;
    ms.push_back(std::chrono::duration<double, std::milli>(c1 - c0).count());
  }
  const long rss_after_calls = d->proc().RssKiB();

  std::printf("kelbosvc footprint (%s)\n", a.binary.c_str());
  std::printf("  resident memory after start:      %ld KiB (%.1f MiB)\n", rss_start,
              rss_start / 1024.0);
  PrintIdle("idle", idle);
  std::printf("  resident memory after %d calls:  %ld KiB (%.1f MiB)\n", a.calls, rss_after_calls,
              rss_after_calls / 1024.0);
  std::printf(
      "  state round trip (%d calls):    median %.3f ms, p99 %.3f ms, max %.3f ms, %d failed\n",
      a.calls, Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0), failures);
  // The idle daemon is told to stop before the connected measurement starts its own.
  int status = d->Signal(SIGTERM);
  std::printf("  shutdown on SIGTERM:              %s\n",
              status == 0 ? "clean (exit 0)" : "NOT clean");
  // Stays 0 in a build without the test service, so the skipped measurement does not affect the
  // exit code.
  int connected = 0;
#ifdef KELBO_FOOTPRINT_TESTBED
  connected = MeasureConnected(a.idle_seconds);
#else
  std::printf(
      "  connected:                        not measured (the local test service is not in this "
      "build)\n");
#endif
  return failures == 0 && status == 0 && connected == 0 ? 0 : 1;
}
