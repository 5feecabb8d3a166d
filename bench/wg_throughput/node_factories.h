// The TUN and bind a benchmark node runs on: the device's plain ones, or the offloading
// ones (TUN with virtio headers, UDP with segmentation offload).
#pragma once

#include <memory>
#include <string>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/wireguard/bind.h"
#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wgbench {

base::Result<std::shared_ptr<wireguard::Tun>> MakeTun(const std::string& ifname, int mtu,
                                                      bool offload);
std::shared_ptr<wireguard::Bind> MakeBind(bool offload);

}  // namespace kelbo::wgbench
