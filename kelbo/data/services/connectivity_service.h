// The application's own view of the network, without asking the daemon: whether a usable
// network exists (interface list, then a TCP probe), whether traffic gets through the tunnel,
// whether the machine is on Wi-Fi, and whether a physical network lies under the tunnel. A
// probe opens a TCP connection and closes it at once; it never sends a byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelbo/data/services/network_kinds.h"
#include "kelbo/domain/vpn/vpn_models.h"
#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class DebugSettings;

// Where the probes go. The shipped values are build settings; tests point them at loopback.
struct ProbeTargets {
  std::string webHost;
  std::string resolverAddress;
  std::uint16_t port = 443;

  static ProbeTargets fromBuild();
};

class ConnectivityService : public std::enable_shared_from_this<ConnectivityService> {
 public:
  static constexpr toolkit::Duration kProbeTimeout = std::chrono::seconds(4);
  static constexpr toolkit::Duration kWaitForConnection = std::chrono::seconds(20);
  static constexpr toolkit::Duration kWaitBetweenProbes = std::chrono::seconds(2);

  // `lastState` answers the repository's last published state.
  ConnectivityService(std::shared_ptr<NetworkKindsSource> kinds,
                      std::function<VpnConnectionState()> lastState,
                      std::shared_ptr<DebugSettings> debug = nullptr,
                      ProbeTargets targets = ProbeTargets::fromBuild());
  ~ConnectivityService();
  ConnectivityService(const ConnectivityService&) = delete;
  ConnectivityService& operator=(const ConnectivityService&) = delete;

  // A usable network: the interface list, then the web-host probe.
  toolkit::Future<bool> hasConnection();
  // Either the web host or the resolver address answers (meant for a tunnel that is up).
  toolkit::Future<bool> reachableThroughTunnel();
  // hasConnection() every 2 s until it answers true or 20 s have passed.
  toolkit::Future<bool> waitForConnection();
  toolkit::Future<bool> isOnWifi();
  // Any kind other than none and vpn; true when the list cannot be read.
  toolkit::Future<bool> hasUnderlyingNetwork();
  // The same test, logged.
  toolkit::Future<bool> hasNetworkUnderTunnel();

  // For every list the platform reports.
  toolkit::Stream<bool> onWifiChanged() const { return wifi_.stream(); }
  toolkit::Stream<bool> onUnderlyingNetworkChanged() const { return underlying_.stream(); }
  toolkit::Stream<bool> onNetworkUnderTunnelChanged() const { return underTunnel_.stream(); }

  const ProbeTargets& targets() const { return targets_; }

 private:
  void onKinds(const std::vector<NetworkKind>& kinds);
  bool evaluateUnderTunnel(const std::vector<NetworkKind>& kinds);
  toolkit::Future<bool> probeWebHost();

  std::shared_ptr<NetworkKindsSource> kinds_;
  std::function<VpnConnectionState()> lastState_;
  std::shared_ptr<DebugSettings> debug_;
  ProbeTargets targets_;
  toolkit::StreamController<bool> wifi_;
  toolkit::StreamController<bool> underlying_;
  toolkit::StreamController<bool> underTunnel_;
  toolkit::StreamSubscription subscription_;
};

// Opens a TCP connection to host:port and closes it at once: true when it was established
// within `timeout`. `error` (when given) receives the failure's text. Never fails.
toolkit::Future<bool> probeTcp(std::string host, std::uint16_t port, toolkit::Duration timeout,
                               std::shared_ptr<std::string> error = nullptr);

}  // namespace kelbo::app
