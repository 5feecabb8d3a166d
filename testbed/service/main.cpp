// kelbo-testbed: the local VPN service in network namespaces, for people and scripts.
//   kelbo-testbed [--config FILE] [--work-dir DIR] [--daemon PATH] [--app-services PATH]
//       Starts the service (with --app-services, that program in the internet namespace for
//       the application's other services; with --daemon, that daemon in the client namespace
//       under a private mount namespace, its pid in DIR/kelbosvc.pid), prints how to reach it
//       and writes DIR/info.json; serves until SIGINT or SIGTERM, then removes everything it
//       made.
//   kelbo-testbed kit [--config FILE] [--preset]
//       Prints the kit of the configuration as a CMake initial-cache script, or with --preset
//       as the cache variables of a configure preset.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <optional>
#include <string>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/text.h"
#include "testbed/service/testbed.h"

namespace {

namespace tb = kelbo::testbed;
namespace nt = kelbo::netns_testing;

constexpr const char* kUsage =
    "usage: kelbo-testbed [--config FILE] [--work-dir DIR] [--daemon PATH] [--app-services PATH]\n"
    "       kelbo-testbed kit [--config FILE] [--preset]\n";
// The daemon disconnects and lifts its table on SIGTERM; give it time to do so.
constexpr auto kDaemonGrace = std::chrono::seconds(15);

// Status 2 marks a wrong command line, apart from the 1 that Fail returns for errors at run time.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "kelbo-testbed: %s\n", what.c_str());
  return 1;
}

// `daemon` is null when none was started; `daemon_log` and `socket_host_path` are then not read,
// and the guide shows a plain request from the client namespace instead.
void PrintGuide(const tb::Testbed& t, bool app_services, const nt::Process* daemon,
                const std::string& daemon_log, const std::string& socket_host_path) {
  std::string countries;
  // Puts a space before each name but the first, so DE and FR give "DE FR".
  for (const auto& c : t.Countries()) countries += (countries.empty() ? "" : " ") + c;
  std::printf("Kelbo testbed is up.\n");
  std::printf("  client namespace : %s  (%s %s, default via %s)\n", t.ClientNsName().c_str(),
              tb::kClientUplink, tb::kClientAddress, tb::kClientGateway);
  std::printf("  API              : %s  (network %s)\n", t.ApiBase().c_str(),
              t.Config().network_id.c_str());
  std::printf("  countries        : %s", countries.c_str());
  for (const auto& p : t.Pairs())
    std::printf("; two-hop %s -> %s", p.entry.c_str(), p.exit.c_str());
  std::printf("\n");
  for (const auto& n : t.Nodes()) {
    std::printf("  node %-11s : %s %s, %s (udp %d and %d, tls %d)\n", n.id.c_str(),
                n.country.c_str(), n.city.c_str(), n.address.c_str(), tb::kNodeWgPort,
                tb::kNodeAltPort, tb::kNodeTlsPort);
  }
  std::printf("  test page        : %s  (name %s)\n", t.PageUrl().c_str(), t.PageName().c_str());
  if (app_services) {
    std::printf("  app services     : identity https://%s, public IP http://%s/json/,\n",
                tb::kIdentityAddress, tb::kGeoIpAddress);
    std::printf("                     speed test https://%s, website https://%s\n",
                tb::kSpeedTestAddress, tb::kWebsiteAddress);
  }
  std::printf("  details          : %s/info.json\n\n", t.WorkDir().c_str());
  if (daemon) {
    // Enters the mount and network namespaces of the running daemon through its pid. The mount
    // namespace is needed because the socket path in the next line is looked up in the daemon's
    // private mounts.
    std::string in = "nsenter -t " + std::to_string(daemon->pid()) + " -m -n";
    // The echo in the printed commands ends its input at once. With -t 130 socat still waits up to
    // 130 seconds for the answer; its short default would cut off a slow connect.
    std::string sock = in + " socat -t 130 - UNIX-CONNECT:/run/kelbo/vpn2.sock";
    std::printf("The daemon runs in the client namespace: pid %d, output %s\n", daemon->pid(),
                daemon_log.c_str());
    std::printf("Its socket is also reachable from here as %s\n\n", socket_host_path.c_str());
    std::printf("Drive it from another terminal (as root):\n");
    std::printf("  echo '{\"cmd\":\"connect\",\"args\":{\"country\":\"DE\"}}' | %s\n",
                sock.c_str());
    std::printf("  echo '{\"cmd\":\"state\"}' | %s\n", sock.c_str());
    // A subscription lasts while the client keeps its side open.
    std::printf(
        "  (echo '{\"cmd\":\"subscribe\"}'; sleep infinity) | %s    # follows every change\n",
        sock.c_str());
    std::printf("  %s curl -s http://%s/    # through kelbo0 once connected\n", in.c_str(),
                t.PageName().c_str());
    std::printf("  echo '{\"cmd\":\"disconnect\"}' | %s\n", sock.c_str());
    std::printf("  %s ip route show table 30320; %s nft list ruleset\n", in.c_str(), in.c_str());
  } else {
    std::printf("No daemon was started. From another terminal (as root):\n");
    std::printf("  ip netns exec %s curl -s %s\n", t.ClientNsName().c_str(), t.PageUrl().c_str());
  }
  std::printf("\nCtrl-C stops everything and removes the namespaces.\n");
  // stdout is fully buffered when it goes to a file or pipe, and the process now runs on for long;
  // without the flush a script would not see the guide.
  std::fflush(stdout);
}

int Kit(int argc, char** argv) {
  std::string config_path = tb::DefaultConfigPath();
  bool preset = false;
  // Starts at 2, past the program name and "kit". A trailing --config without a value fails the
  // first test and ends in Usage.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (a == "--preset") {
      preset = true;
    } else {
      return Usage();
    }
  }
  auto config = tb::LoadTestbedConfig(config_path);
  if (!config) return Fail(config.error().message());
  std::fputs((preset ? tb::KitPresetJson(*config) : tb::KitCacheScript(*config)).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before signals are blocked or anything is started, since the kit only needs the
  // configuration.
  if (argc >= 2 && std::string(argv[1]) == "kit") return Kit(argc, argv);
  std::string config_path = tb::DefaultConfigPath();
  std::string work_dir;
  std::string daemon_path;
  std::string services_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option here takes a value, so a name in last place is an error: with "--daemon" alone,
    // argc is 2 and i is 1, and 2 >= 2 gives Usage. An option without a value would need its test
    // above this line.
    if (i + 1 >= argc) return Usage();
    if (a == "--config") {
      config_path = argv[++i];
    } else if (a == "--work-dir") {
      work_dir = argv[++i];
    } else if (a == "--daemon") {
      daemon_path = argv[++i];
    } else if (a == "--app-services") {
      services_path = argv[++i];
    } else {
      return Usage();
    }
  }
  auto config = tb::LoadTestbedConfig(config_path);
  if (!config) return Fail(config.error().message());

  // Stop signals are taken by sigwait below only; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // A signal that arrives while the service is still starting stays pending and is picked up by
  // the loop at the end of main.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tb::TestbedOptions opts;
  opts.config = *config;
  opts.work_dir = work_dir;
  auto t = tb::Testbed::Start(opts);
  if (!t) return Fail(t.error().message());

  std::optional<nt::Process> services;
  if (!services_path.empty()) {
    nt::SpawnOptions so;
    so.ns = &(*t)->InternetNs();
    // Takes the directory from the testbed, not from `work_dir`, which is empty when the option
    // was not given.
    so.log_path = (*t)->WorkDir() + "/app-services.out";
    auto s = nt::Process::Spawn({services_path, "--work-dir", (*t)->WorkDir()}, so);
    if (!s) return Fail("the application's services did not start: " + s.error().message());
    services = std::move(*s);
    // Up once it says so, or failed once it ended.
    for (int i = 0; i < 100 && services->Log().find("serving") == std::string::npos; ++i) {
      if (!services->Running()) return Fail("the application's services ended: " + services->Log());
      // 50,000,000 ns is 50 ms, so 100 rounds wait about 5 seconds. After that the start goes on
      // even if the word has not appeared.
      timespec pause{0, 50'000'000};
      nanosleep(&pause, nullptr);
    }
  }

  // These live in main's scope because the guide and the loop below use them. On an early return
  // locals are destroyed in reverse order: the daemon before its paths, both before the services
  // and the testbed.
  std::optional<nt::PrivateDaemonPaths> paths;
  std::optional<nt::Process> daemon;
  std::string daemon_log;
  if (!daemon_path.empty()) {
    auto p = nt::PrivateDaemonPaths::Create();
    if (!p) return Fail(p.error().message());
    paths = std::move(*p);
    auto plan = (*t)->DaemonMounts(*paths);
    if (!plan) return Fail(plan.error().message());
    nt::SpawnOptions so;
    so.ns = &(*t)->ClientNs();
    so.mounts = *plan;
    daemon_log = (*t)->WorkDir() + "/kelbosvc.out";
    so.log_path = daemon_log;
    auto d = nt::Process::Spawn({daemon_path}, so);
    if (!d) return Fail("the daemon did not start: " + d.error().message());
    daemon = std::move(*d);
    (void)kelbo::base::WriteFileAtomic((*t)->WorkDir() + "/kelbosvc.pid",
                                       std::to_string(daemon->pid()) + "\n", 0644);
  }
  PrintGuide(**t, services.has_value(), daemon ? &*daemon : nullptr, daemon_log,
             paths ? paths->HostPath("/run/kelbo") + "/vpn2.sock" : "");

  // Keeps the loop from reporting the same ended daemon again on every tick.
  bool reported_exit = false;
  for (;;) {
    timespec tick{1, 0};
    // Returns the signal's number, or -1 once the second has passed, so one call both waits for a
    // stop and paces the check on the daemon.
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig > 0) {
      std::printf("\nkelbo-testbed: %s, stopping\n", kelbo::base::SignalText(sig).c_str());
      break;
    }
    if (daemon && !reported_exit && !daemon->Running()) {
      reported_exit = true;
      // The value is a wait status, not an exit code, and has to go through the macros below: on
      // Linux an exit with 3 is stored as 768, from which WEXITSTATUS gives 3.
      int status = daemon->Stop();
      std::printf("kelbo-testbed: the daemon ended (%s %d); see %s. The service keeps running.\n",
                  WIFSIGNALED(status) ? "signal" : "status",
                  WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), daemon_log.c_str());
      std::fflush(stdout);
    }
  }
  // The daemon goes first, while the network and the API it needs for disconnecting are still up;
  // the testbed goes last. If the daemon ended by itself, this is the second Stop on it.
  if (daemon) daemon->Stop(kDaemonGrace);
  if (services) services->Stop();
  (*t)->Stop();
  std::printf("kelbo-testbed: everything removed\n");
  return 0;
}
