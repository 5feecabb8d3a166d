// kelbo-wg-node: our WireGuard device on a real TUN interface, configured from a file of
// configuration-protocol lines, running until SIGTERM or SIGINT. Run it inside a network
// namespace; it prints "ready" once the device is up (the caller brings the link up and
// gives it an address).
//
//   kelbo-wg-node --ifname kwg0 --config node.conf [--mtu 1420] [--offload]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/wg_throughput/node_factories.h"
#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/device.h"
#include "kelbo-engine/wireguard/tun_linux.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kelbo-wg-node --ifname NAME --config FILE [--mtu N] [--offload]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ifname, config_path;
  int mtu = 1420;
  bool offload = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ifname" && i + 1 < argc) {
      ifname = argv[++i];
    } else if (a == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (a == "--mtu" && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
    } else if (a == "--offload") {
      offload = true;
    } else {
      return Usage();
    }
  }
  if (ifname.empty() || config_path.empty() || mtu <= 0) return Usage();
  std::ifstream in(config_path);
  if (!in) {
    std::fprintf(stderr, "kelbo-wg-node: cannot read %s\n", config_path.c_str());
    return 1;
  }
  std::stringstream config;
  config << in.rdbuf();

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto tun = kelbo::wgbench::MakeTun(ifname, mtu, offload);
  if (!tun) {
    std::fprintf(stderr, "kelbo-wg-node: tun: %s\n", tun.error().what());
    return 1;
  }
  kelbo::wireguard::Logger log;
  log.error = [](std::string_view line) {
    std::fprintf(stderr, "wg: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  auto dev = kelbo::wireguard::Device::Create(*tun, kelbo::wgbench::MakeBind(offload), log);
  if (!dev) {
    std::fprintf(stderr, "kelbo-wg-node: device: %s\n", dev.error().what());
    return 1;
  }
  if (auto st = (*dev)->IpcSet(config.str()); !st) {
    std::fprintf(stderr, "kelbo-wg-node: configuration refused: %s\n", st.error().what());
    return 1;
  }
  if (auto st = (*dev)->Up(); !st) {
    std::fprintf(stderr, "kelbo-wg-node: up: %s\n", st.error().what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*dev)->Close();
  return 0;
}
