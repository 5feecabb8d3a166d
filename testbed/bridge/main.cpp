// kelbo-node-bridge: the node side of the TLS WebSocket bridge, for the local test bed.
//   kelbo-node-bridge --listen 192.0.2.1:8443 --node 127.0.0.1:51820 --token T [--token T2]
// Prints "pin=<sha256> listen=<address>" once it listens; runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <set>
#include <string>

#include "testbed/bridge/node_bridge.h"

int main(int argc, char** argv) {
  kelbo::testbed::NodeBridgeOptions opts;
  std::set<std::string> tokens;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--listen") {
      opts.listen = value;
    } else if (flag == "--node") {
      opts.node_udp = value;
    } else if (flag == "--token") {
      tokens.insert(value);
    } else {
      std::fprintf(stderr, "usage: %s --listen ip:port --node ip:port [--token T]...\n", argv[0]);
      return 2;
    }
  }
  if ((argc - 1) % 2 != 0 || opts.node_udp.empty()) {
    std::fprintf(stderr, "usage: %s --listen ip:port --node ip:port [--token T]...\n", argv[0]);
    return 2;
  }
  if (!tokens.empty()) {
    opts.authorize = [tokens](const std::string& t) { return tokens.contains(t); };
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto bridge = kelbo::testbed::NodeBridge::Start(opts);
  if (!bridge) {
    std::fprintf(stderr, "kelbo-node-bridge: %s\n", bridge.error().what());
    return 1;
  }
  std::printf("pin=%s listen=%s\n", (*bridge)->Pin().c_str(), (*bridge)->Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
