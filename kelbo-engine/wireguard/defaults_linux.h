// The TUN device and UDP bind a live tunnel runs on: the offloading ones (TUN with virtio
// headers and segmentation offload, UDP with GSO/GRO) when the kernel has them, the plain
// ones otherwise. Far fewer system calls per megabyte, which is where the time of a
// user-space tunnel goes.
#pragma once

#include <memory>
#include <string>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/wireguard/bind.h"
#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wireguard {

// Creates (or attaches to) the interface `name` with offloads; when the kernel refuses the
// virtio header, the plain TUN device instead. Leaves it down.
base::Result<std::shared_ptr<Tun>> CreateDefaultTun(const std::string& name, int mtu);
// A bind that segments and coalesces when the kernel can, and sends one datagram per
// message when it cannot.
std::shared_ptr<Bind> NewDefaultBind();

}  // namespace kelbo::wireguard
