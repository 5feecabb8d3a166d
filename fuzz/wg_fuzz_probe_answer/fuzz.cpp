// Fuzzes the usefulness probe's answer classifier with clear packets from the tunnel, and
// holds its verdict to the rule it implements, read independently here: at least 28 bytes,
// IPv4, a header of at least 20 bytes with 8 more beyond it, from the resolver to the tunnel
// address; ICMP echo reply with the probe's identifier, or UDP from port 53 to the probe's port.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kelbo-engine/wg/packets.h"

namespace {

using namespace kelbo;

constexpr wg::IPv4 kResolver{100, 64, 0, 53};
constexpr wg::IPv4 kTunnel{100, 64, 7, 2};
constexpr uint16_t kEchoId = 0x5a17;
constexpr uint16_t kPort = 31337;

wg::ProbeAnswer Expected(std::span<const uint8_t> p, const wg::IPv4& resolver,
                         const wg::IPv4& tunnel, uint32_t key) {
  if (p.size() < 28 || (p[0] >> 4) != 4) return wg::ProbeAnswer::kNone;
  const size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || p.size() < ihl + 8) return wg::ProbeAnswer::kNone;
  for (int i = 0; i < 4; ++i) {
    if (p[12 + i] != resolver[i] || p[16 + i] != tunnel[i]) return wg::ProbeAnswer::kNone;
  }
  const auto be16 = [&](size_t at) { return static_cast<uint16_t>((p[at] << 8) | p[at + 1]); };
  if (p[9] == wg::kProtoICMP && p[ihl] == 0 && be16(ihl + 4) == (key >> 16))
    return wg::ProbeAnswer::kEcho;
  if (p[9] == wg::kProtoUDP && be16(ihl) == wg::kDNSPort && be16(ihl + 2) == (key & 0xFFFF))
    return wg::ProbeAnswer::kDns;
  return wg::ProbeAnswer::kNone;
}

void Check(std::span<const uint8_t> pkt, const wg::IPv4& resolver, const wg::IPv4& tunnel,
           uint32_t key) {
  if (wg::answerKind(pkt, resolver, tunnel, key) != Expected(pkt, resolver, tunnel, key))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> pkt(data, size);
  const uint32_t key = (uint32_t{kEchoId} << 16) | kPort;
  Check(pkt, kResolver, kTunnel, key);
  // The packet's own addresses and ports as the probe's, so that mutations reach the
  // protocol checks without first matching the fixed addresses.
  if (size >= 28) {
    const wg::IPv4 src{data[12], data[13], data[14], data[15]};
    const wg::IPv4 dst{data[16], data[17], data[18], data[19]};
    const size_t ihl = size_t{data[0] & 0x0Fu} * 4;
    uint32_t own = key;
    if (ihl >= 20 && size >= ihl + 8) {
      own = (uint32_t{data[ihl + 4]} << 24) | (uint32_t{data[ihl + 5]} << 16) |
            (uint32_t{data[ihl + 2]} << 8) | data[ihl + 3];
    }
    Check(pkt, src, dst, own);
  }
  return 0;
}
