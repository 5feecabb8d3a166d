// Fuzzes the configuration parser and the "get" writer fed from what it parsed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelbo-engine/wireguard/uapi.h"

using namespace kelbo::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plan = ParseSet(text);
  if (!plan) {
    if (plan.error().message().empty()) __builtin_trap();
    return 0;
  }
  DeviceStatus st;
  st.private_key = plan->private_key;
  st.listen_port = plan->listen_port.value_or(0);
  st.fwmark = plan->fwmark.value_or(0);
  for (const PeerSet& p : plan->peers) {
    PeerStatus ps;
    ps.public_key = p.public_key;
    if (p.endpoint) ps.endpoint = p.endpoint->DstToString();
    ps.allowed_ips = p.allowed_ips;
    st.peers.push_back(ps);
  }
  const std::string out = FormatGet(st);
  // What we write, we must be able to read back (without the read-only counters).
  std::string settable;
  for (size_t pos = 0; pos < out.size();) {
    const size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("last_handshake", 0) == 0 || line.rfind("tx_bytes", 0) == 0 ||
        line.rfind("rx_bytes", 0) == 0)
      continue;
    settable += line + "\n";
  }
  if (!ParseSet(settable)) __builtin_trap();
  return 0;
}
