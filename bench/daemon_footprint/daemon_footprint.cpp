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

namespace {

using namespace kelbo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Args {
  std::string binary;
  int idle_seconds = 20;
  int calls = 1000;
};

// utime + stime of the whole process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // Fields from the state on: utime and stime are the 12th and 13th of them.
  if (f.size() < 13) return -1;
  return std::stoll(f[11]) + std::stoll(f[12]);
}

// Context switches of every thread: each one is a wake-up of a thread that slept.
long long Switches(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atoll(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return total;
}

int ThreadCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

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
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--binary") {
      a.binary = next();
    } else if (k == "--default-binary") {
      std::string b = next();
      if (a.binary.empty()) a.binary = b;
    } else if (k == "--idle") {
      a.idle_seconds = std::max(1, std::atoi(next().c_str()));
    } else if (k == "--calls") {
      a.calls = std::max(1, std::atoi(next().c_str()));
    } else {
      std::fprintf(stderr, "usage: daemon-footprint [--idle seconds] [--calls n] [--binary path]\n");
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
  const pid_t pid = d->proc().pid();
  const long tick = ::sysconf(_SC_CLK_TCK);

  // Let start-up work (first network reading, start-up telemetry send) finish.
  std::this_thread::sleep_for(3s);
  const long rss_start = d->proc().RssKiB();
  const long long cpu0 = CpuTicks(pid);
  const long long sw0 = Switches(pid);
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(a.idle_seconds));
  const double idle_s = std::chrono::duration<double>(Steady::now() - t0).count();
  const long long cpu1 = CpuTicks(pid);
  const long long sw1 = Switches(pid);
  const long rss_idle = d->proc().RssKiB();
  const int threads_idle = ThreadCount(pid);

  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(a.calls));
  int failures = 0;
  for (int i = 0; i < a.calls; ++i) {
    const auto c0 = Steady::now();
    auto r = daemon_testing::CallLine(d->socket(), R"({"cmd":"state"})", 5s);
    const auto c1 = Steady::now();
    if (!r || !r->starts_with(R"({"ok":true)")) ++failures;
    ms.push_back(std::chrono::duration<double, std::milli>(c1 - c0).count());
  }
  const long rss_after_calls = d->proc().RssKiB();

  std::printf("kelbosvc footprint (%s)\n", a.binary.c_str());
  std::printf("  resident memory, idle:            %ld KiB (%.1f MiB) after start, %ld KiB after %.0f s idle\n",
              rss_start, rss_start / 1024.0, rss_idle, idle_s);
  std::printf("  resident memory, after %d calls: %ld KiB (%.1f MiB)\n", a.calls, rss_after_calls,
              rss_after_calls / 1024.0);
  std::printf("  resident memory, connected:       not measured (no local test service in this build)\n");
  std::printf("  threads while idle:               %d\n", threads_idle);
  std::printf("  CPU while idle:                   %.3f%% of one core (%lld ticks of 1/%ld s in %.1f s)\n",
              100.0 * static_cast<double>(cpu1 - cpu0) / static_cast<double>(tick) / idle_s, cpu1 - cpu0,
              tick, idle_s);
  std::printf("  thread wake-ups while idle:       %.2f per second (%lld in %.1f s)\n",
              static_cast<double>(sw1 - sw0) / idle_s, sw1 - sw0, idle_s);
  std::printf("  state round trip (%d calls):    median %.3f ms, p99 %.3f ms, max %.3f ms, %d failed\n",
              a.calls, Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0), failures);
  int status = d->Signal(SIGTERM);
  std::printf("  shutdown on SIGTERM:              %s\n", status == 0 ? "clean (exit 0)" : "NOT clean");
  return failures == 0 && status == 0 ? 0 : 1;
}
