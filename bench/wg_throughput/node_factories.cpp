/*
 * Turns one offload flag into the matching TUN device or UDP bind for a benchmark node. The node
 * passes the same flag to both calls, so the two halves agree.
 */
#include "bench/wg_throughput/node_factories.h"

#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/tun_linux.h"
#include "kelbo-engine/wireguard/tun_offload_linux.h"

namespace kelbo::wgbench {

base::Result<std::shared_ptr<wireguard::Tun>> MakeTun(const std::string& ifname, int mtu,
                                                      bool offload) {
  return offload ? wireguard::CreateOffloadTun(ifname, mtu) : wireguard::CreateTun(ifname, mtu);
}

std::shared_ptr<wireguard::Bind> MakeBind(bool offload) {
  return wireguard::NewLinuxBind({.offload = offload});
}

}  // namespace kelbo::wgbench
