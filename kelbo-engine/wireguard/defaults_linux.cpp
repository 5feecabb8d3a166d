#include "kelbo-engine/wireguard/defaults_linux.h"

#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/tun_linux.h"
#include "kelbo-engine/wireguard/tun_offload_linux.h"

namespace kelbo::wireguard {

base::Result<std::shared_ptr<Tun>> CreateDefaultTun(const std::string& name, int mtu) {
  auto offloaded = CreateOffloadTun(name, mtu);
  if (offloaded) return offloaded;
  // A kernel without IFF_VNET_HDR on TUN devices (or one that refuses its header size):
  // the plain device works everywhere. Its error is the one worth reporting when it fails too.
  return CreateTun(name, mtu);
}

std::shared_ptr<Bind> NewDefaultBind() { return NewLinuxBind({.offload = true}); }

}  // namespace kelbo::wireguard
