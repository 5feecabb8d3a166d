/*
 * Makes the socket-backed platform the shared TunnelPlatform instance in one call.
 */
#include "kelbo/tunnel_client/linux_vpn_platform.h"

namespace kelbo::tunnel_client {

void LinuxVpnPlatform::registerWith() {
  TunnelPlatform::setInstance(std::make_shared<LinuxVpnPlatform>());
}

}  // namespace kelbo::tunnel_client
