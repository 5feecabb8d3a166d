// The standard Linux UDP bind: one IPv4 and one IPv6 socket on the same port, the firewall
// mark on both, batched with recvmmsg/sendmmsg, replies sent from the address the peer
// talks to.
#pragma once

#include <memory>

#include "kelbo-engine/wireguard/bind.h"

namespace kelbo::wireguard {

std::shared_ptr<Bind> NewLinuxBind();

}  // namespace kelbo::wireguard
