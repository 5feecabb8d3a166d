// The application's one door to the tunnel. Every tunnel operation goes through the
// process-wide instance; on Linux that is LinuxVpnPlatform, the client of the daemon's socket.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"
#include "kelbo/tunnel_client/vpn2.h"

namespace kelbo::tunnel_client {

class TunnelPlatform {
 public:
  virtual ~TunnelPlatform() = default;
  TunnelPlatform(const TunnelPlatform&) = delete;
  TunnelPlatform& operator=(const TunnelPlatform&) = delete;

  // The instance every caller reads. Until one is set, the first read installs the socket
  // platform for /run/kelbo/vpn2.sock, the only kind this platform has.
  static std::shared_ptr<TunnelPlatform> instance();
  // Replaces the instance; an empty pointer is refused with std::invalid_argument.
  static void setInstance(std::shared_ptr<TunnelPlatform> platform);

  // Starts a connect; completes once the request is on its way.
  virtual toolkit::Future<void> vpn2Connect(std::string country, std::string entryCountry,
                                            bool killSwitch, bool onlyTls) = 0;
  virtual toolkit::Future<void> vpn2Disconnect(std::string reason) = 0;
  virtual toolkit::Future<Vpn2State> vpn2State() = 0;
  // One shared broadcast of every state the daemon pushes.
  virtual toolkit::Stream<Vpn2State> vpn2States() = 0;
  virtual toolkit::Future<Vpn2Catalog> vpn2Catalog(int refresh) = 0;
  virtual toolkit::Future<bool> vpn2HasProfile() = 0;
  virtual toolkit::Future<std::string> vpn2ExtensionStatus() = 0;
  virtual toolkit::Future<void> vpn2OpenExtensionSettings() { return toolkit::makeReadyFuture(); }
  virtual toolkit::Future<std::optional<std::string>> vpn2LogPath() = 0;
  virtual toolkit::Future<void> vpn2Release() = 0;
  virtual toolkit::Future<int64_t> vpn2Flush() = 0;
  virtual toolkit::Future<void> vpn2Note(std::string name,
                                         std::map<std::string, std::string> params) = 0;
  virtual toolkit::Future<bool> killSwitchAvailable() = 0;
  virtual toolkit::Future<bool> killSwitchArmed() {
    return toolkit::Future<bool>::fromValue(false);
  }

  // Whether this is a platform-channel variant (none exists on Linux).
  virtual bool isChannelVariant() const { return false; }

 protected:
  TunnelPlatform() = default;
};

}  // namespace kelbo::tunnel_client
