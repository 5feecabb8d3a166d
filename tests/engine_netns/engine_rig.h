// The engine's real parts in network namespaces, shared by the engine's namespace tests and
// the connect-time benchmark: a client namespace where the engine runs (its HTTPS client, its
// knock prober, its WireGuard tunnel on a real TUN device), two node namespaces joined to it by
// veth pairs, each with a wireguard-go node and a resolver on the tunnel side, and the API
// double in the first node's namespace. Granting access puts the device's tunnel key on both
// nodes, as the service would. Needs root (netns_testing::Available()).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/core/engine.h"
#include "testbed/api/api_double.h"
#include "testbed/bridge/node_bridge.h"
#include "tests/netns/netns.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"

namespace kelbo::core::engine_rig {

// Each node's tunnel address, and the resolver that answers on it.
inline constexpr const char* kResolver = "100.64.0.1";
inline constexpr uint16_t kNodeWgPort = 51820;
inline constexpr uint16_t kNodeTlsPort = 8443;

// A node: its namespace joined to the client by a veth, a wireguard-go device with the
// resolver's address, optionally a DNS answerer and a TLS bridge in front of it.
struct Node {
  netns_testing::Netns ns;
  netns_testing::WgKeyPair keys;
  netns_testing::WireguardGoNode wg;
  std::unique_ptr<netns_testing::DnsAnswerer> dns;
  std::unique_ptr<testbed::NodeBridge> bridge;
  std::string address;  // on the veth
};

class EngineRig {
 public:
  EngineRig() = default;
  ~EngineRig();
  EngineRig(const EngineRig&) = delete;
  EngineRig& operator=(const EngineRig&) = delete;

  // Builds the namespaces, the nodes and the double, and serves a catalog of both nodes
  // ("de-1" on node_a, "de-2" on node_b). Grants carry the resolver and a ready deadline of
  // `ready_sec`.
  base::Status Build(int ready_sec = 20);
  // Ends the engine, the nodes and the double and removes the state directory; idempotent.
  void Stop();

  // Puts the node-side TLS bridge in front of the node's WireGuard port, on kNodeTlsPort.
  base::Status AddBridge(Node& n);
  // Drops UDP to the node's WireGuard port from outside the node (the bridge still reaches it
  // on loopback); kept until the table is reset.
  base::Result<netns_testing::NftTable> DropNodeUdp(const Node& n);

  testbed::NodeSpec SpecOf(const Node& n, const std::string& id) const;
  base::Status SetCatalog(int64_t version, std::vector<testbed::NodeSpec> nodes);
  void SetReadySec(int ready_sec);

  // Runs `fn` on a thread of the client namespace, where the engine's sockets and the tasks
  // it starts belong.
  void InClient(const std::function<void()>& fn) const;

  // A fresh engine on the state directory (the earlier one, if any, is dropped first).
  // `tweak` may change the configuration before the engine is made.
  base::Result<std::shared_ptr<Engine>> StartEngine(const std::function<void(Config&)>& tweak = {});
  // Connects the running engine from the client namespace.
  base::Status Connect(Request req = Request{"DE", "", false, false, "", false});
  // Disconnects from the client namespace; nothing when no engine runs.
  void Disconnect(const std::string& reason);
  // Empties the state directory (the next engine starts as a fresh install).
  void ResetStateDir();

  // The engine's log lines so far.
  std::vector<std::string> LogLines();
  bool Logged(const std::string& prefix);
  std::string LogText();

  netns_testing::Netns client;
  Node node_a, node_b;
  std::unique_ptr<testbed::ApiDouble> dbl;
  std::atomic<bool> add_peers{true};  // whether a grant puts our key on the nodes
  std::string tun_name;
  std::filesystem::path dir;  // the engine's state directory
  std::shared_ptr<Engine> engine;

 private:
  base::Status AddNode(Node& n, const std::string& tag, const std::string& net);

  std::mutex log_mu_;  // leaf: taken by the engine's log writer from any task
  std::vector<std::string> log_;
};

}  // namespace kelbo::core::engine_rig
