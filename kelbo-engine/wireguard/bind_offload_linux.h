// A Linux UDP bind with segmentation offloads: runs of equal-sized datagrams to one peer
// leave in one sendmsg with UDP_SEGMENT (the kernel cuts them), and the kernel hands over
// runs of datagrams from one sender as one buffer with UDP_GRO, which the receive function
// cuts again. One IPv4 and one IPv6 socket on the same port, the firewall mark on both.
// Falls back to one datagram per message when the kernel refuses segmentation.
#pragma once

#include <memory>

#include "kelbo-engine/wireguard/bind.h"

namespace kelbo::wireguard {

std::shared_ptr<Bind> NewOffloadBind();

}  // namespace kelbo::wireguard
