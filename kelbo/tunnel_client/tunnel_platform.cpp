#include "kelbo/tunnel_client/tunnel_platform.h"

#include <stdexcept>

#include "kelbo/tunnel_client/linux_vpn_platform.h"

namespace kelbo::tunnel_client {

namespace {
// The instance lives to the very end of the process: nothing may tear down its connection
// while static destructors run after the main loop has gone.
union NeverDestroyed {
  NeverDestroyed() : instance() {}
  ~NeverDestroyed() {}
  std::shared_ptr<TunnelPlatform> instance;
};

std::shared_ptr<TunnelPlatform>& slot() {
  static NeverDestroyed holder;
  return holder.instance;
}
}  // namespace

std::shared_ptr<TunnelPlatform> TunnelPlatform::instance() {
  auto& s = slot();
  if (!s) s = std::make_shared<LinuxVpnPlatform>();
  return s;
}

void TunnelPlatform::setInstance(std::shared_ptr<TunnelPlatform> platform) {
  if (!platform) throw std::invalid_argument("TunnelPlatform.instance: no platform given");
  slot() = std::move(platform);
}

}  // namespace kelbo::tunnel_client
