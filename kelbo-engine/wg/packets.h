// The usefulness probe's packets: IPv4 headers, a DNS query inside UDP, an ICMP echo
// request, the Internet checksum, and the classifier that recognises the answers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelbo::wg {

using IPv4 = std::array<uint8_t, 4>;
using Packet = std::vector<uint8_t>;

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint16_t kDNSPort = 53;

// The Internet checksum (RFC 1071) of `data`: the complemented one's-complement sum of its
// big-endian 16-bit words, an odd last byte counting as a word's high byte.
uint16_t Checksum(std::span<const uint8_t> data);

// A 20-byte IPv4 header without options, its checksum filled in.
Packet ipv4Header(uint8_t protocol, const IPv4& src, const IPv4& dst, uint16_t payload_len,
                  uint16_t id);

// A whole IPv4 packet holding a DNS A query for `name` from src:sport to dst:53.
Packet dnsQuery(const IPv4& src, const IPv4& dst, uint16_t sport, uint16_t id,
                std::string_view name);

// A whole IPv4 packet holding an ICMP echo request with the payload "vpn2".
Packet icmpEcho(const IPv4& src, const IPv4& dst, uint16_t id, uint16_t seq);

// What a clear packet from the tunnel is to a probe.
enum class ProbeAnswer : uint8_t {
  kNone,  // anything that is not an answer to the probe
  kDns,   // a DNS answer from the resolver's port 53 to the probe's port
  kEcho,  // an echo reply with the probe's identifier
};

// `key` holds the echo identifier in its high 16 bits and the probe's UDP source port in its
// low 16 bits.
ProbeAnswer answerKind(std::span<const uint8_t> pkt, const IPv4& resolver, const IPv4& tunnel,
                       uint32_t key);

}  // namespace kelbo::wg
