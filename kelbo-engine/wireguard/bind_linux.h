// The standard Linux UDP bind: one IPv4 and one IPv6 socket on the same port, the firewall
// mark on both, batched with recvmmsg/sendmmsg, replies sent from the address the peer
// talks to.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "kelbo-engine/wireguard/bind.h"

namespace kelbo::wireguard {

std::shared_ptr<Bind> NewLinuxBind();

// The any-address of `family` with `port`, for binding the device's sockets; its length.
socklen_t WildcardAddress(int family, uint16_t port, sockaddr_storage& out);

}  // namespace kelbo::wireguard
