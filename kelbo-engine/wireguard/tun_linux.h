// A Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI): one packet per read(2)/write(2),
// handed out in batches. The device closes itself when its interface disappears for good.
#pragma once

#include <memory>
#include <string>

#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wireguard {

// Creates (or attaches to) the interface `name`, sets its MTU, leaves it down.
base::Result<std::shared_ptr<Tun>> CreateTun(const std::string& name, int mtu);
// Wraps a TUN file descriptor opened elsewhere (the descriptor is owned from then on).
base::Result<std::shared_ptr<Tun>> CreateTunFromFd(int fd, int mtu = 0);

}  // namespace kelbo::wireguard
