// The package's static facade for the two kill-switch questions that are asked outside the
// tunnel service.
#pragma once

#include "kelbo/toolkit/future.h"
#include "kelbo/tunnel_client/tunnel_platform.h"

namespace kelbo::tunnel_client {

class TunnelClient {
 public:
  // Whether the daemon reports its kill-switch block installed ("blocking"); false on error.
  static toolkit::Future<bool> killSwitchArmed() {
    return TunnelPlatform::instance()->killSwitchArmed();
  }
  // Whether the daemon answers the kill-switch status query at all; false on error.
  static toolkit::Future<bool> killSwitchAvailable() {
    return TunnelPlatform::instance()->killSwitchAvailable();
  }
};

}  // namespace kelbo::tunnel_client
