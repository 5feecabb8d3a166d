// The socket platform bound to the daemon's socket path, installed before the application
// starts.
#pragma once

#include "kelbo/tunnel_client/service_vpn_platform.h"

namespace kelbo::tunnel_client {

class LinuxVpnPlatform : public ServiceVpnPlatform {
 public:
  static constexpr const char* kSocketPath = "/run/kelbo/vpn2.sock";

  LinuxVpnPlatform() : ServiceVpnPlatform(UnixSocketTransport(kSocketPath)) {}

  // Installs a LinuxVpnPlatform as TunnelPlatform's instance.
  static void registerWith();
};

}  // namespace kelbo::tunnel_client
