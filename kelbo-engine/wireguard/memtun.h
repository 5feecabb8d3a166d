// A TUN device that carries nothing: reports itself up at once, its reads block until it is
// closed, its writes are dropped. For throwaway devices that only make a handshake.
#pragma once

#include <memory>

#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wireguard {

std::shared_ptr<Tun> NewMemTun(int mtu = 1420);

}  // namespace kelbo::wireguard
