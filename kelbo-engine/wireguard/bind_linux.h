// The Linux UDP bind: one IPv4 and one IPv6 socket on the same port, the firewall mark on
// both, batched with recvmmsg/sendmmsg.
//
// With segmentation offloads, runs of equal-sized datagrams to one peer leave in one message
// with UDP_SEGMENT (the kernel cuts them), and the kernel hands over runs of datagrams from one
// sender as one buffer with UDP_GRO, which the receive function cuts again. It falls back to
// one datagram per message when the kernel refuses segmentation.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "kelbo-engine/wireguard/bind.h"

namespace kelbo::wireguard {

struct LinuxBindOptions {
  bool offload = false;  // UDP_SEGMENT on send, UDP_GRO on receive
};

std::shared_ptr<Bind> NewLinuxBind(LinuxBindOptions options = {});

// The any-address of `family` with `port`, for binding the device's sockets; its length.
socklen_t WildcardAddress(int family, uint16_t port, sockaddr_storage& out);

}  // namespace kelbo::wireguard
