// A Linux TUN device with the kernel's offloads switched on (IFF_VNET_HDR with checksum and
// TCP segmentation offload): the kernel hands over TCP super-packets of up to 64 KiB, which
// Read splits into wire-sized segments (ReadPending leaves them for the caller's threads to
// cut), and Write coalesces consecutive TCP segments of a flow into one super-packet for the
// kernel. Far fewer system calls and far less per-packet
// work in the kernel than one read(2)/write(2) per packet.
#pragma once

#include <memory>
#include <string>

#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wireguard {

// Creates (or attaches to) the interface `name` with offloads, sets its MTU, leaves it down.
// Reports kUp on its event queue at once. When the kernel refuses segmentation offload the
// device still works, with checksum offload or none.
base::Result<std::shared_ptr<Tun>> CreateOffloadTun(const std::string& name, int mtu);

// How many packets one Read of the offload TUN returns at most.
inline constexpr int kOffloadTunBatch = 128;

}  // namespace kelbo::wireguard
