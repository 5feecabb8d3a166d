// The only way the screens and services of the application reach the tunnel. It owns the
// application's connection state, numbers every dial so that a newer dial (or a disconnect)
// supersedes an older one, and keeps the server list of the daemon's catalog.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelbo/domain/vpn/vpn_models.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class VpnRepository {
 public:
  virtual ~VpnRepository() = default;

  // States published from now on (read lastState() first to seed a listener). Starts the
  // daemon subscription if it is not running.
  virtual toolkit::Stream<VpnConnectionState> observeState() = 0;
  virtual VpnConnectionState lastState() const = 0;
  virtual const std::vector<VpnServer>& cachedServers() const = 0;
  virtual const std::vector<VpnChain>& chains() const = 0;
  virtual const std::optional<VpnFailure>& lastFailure() const = 0;

  // Re-reads the daemon's state and publishes it. Never fails.
  virtual toolkit::Future<VpnConnectionState> syncState() = 0;
  // Dials the server; fails with VpnConnectException when the dial fails. A dial that a newer
  // dial or a disconnect superseded completes quietly.
  virtual toolkit::Future<void> connect(VpnServer server) = 0;
  virtual toolkit::Future<void> connectChain(VpnServer entry, VpnServer exit) = 0;
  // "user", "switch-server" or "sign-out".
  virtual toolkit::Future<void> disconnect(std::string reason) = 0;
  toolkit::Future<void> disconnect() { return disconnect("user"); }
  // Gives the access grant back (or leaves it to expire). Never fails.
  virtual toolkit::Future<void> releaseAccess() = 0;
  // The catalog's countries as servers, cached for the life of the process once read.
  virtual toolkit::Future<std::vector<VpnServer>> fetchServers() = 0;

  // Hooks of platforms with a system tunnel extension; here they only keep their defaults.
  virtual bool extensionNeedsApproval() const = 0;
  virtual toolkit::Future<std::string> refreshExtensionStatus() = 0;
  virtual toolkit::Future<bool> needsPermissionExplainer() = 0;
  virtual toolkit::Future<void> notePermissionExplained() = 0;
  virtual toolkit::Future<void> openExtensionSettings() = 0;
};

}  // namespace kelbo::app
