// Builds without the in-process WireGuard tunnel layer refuse to bring a tunnel up.
#include "kelbo-engine/core/adapters.h"

namespace kelbo::core {

TunnelUpFn DefaultTunnelUp() {
  return [](std::shared_ptr<wireguard::Tun> tun, const logx::Logger&,
            const UpConfig&) -> base::Result<std::shared_ptr<TunnelApi>> {
    if (tun) tun->Close();
    return base::Fail("wg: this build has no WireGuard tunnel");
  };
}

}  // namespace kelbo::core
