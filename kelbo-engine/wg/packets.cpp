/*
 * Builds the probe's outgoing IPv4 packets as flat byte vectors and classifies incoming ones,
 * keeping no state between calls. Both builders make the transport part first, because its length
 * goes into the IP header, then call ipv4Header and append that part to it. Sum and Fold are
 * separate steps so that one checksum can run over several spans before it is complemented.
 * answerKind reads the same layout back by offset, checking lengths before it looks at the fields.
 */
#include "kelbo-engine/wg/packets.h"

#include <algorithm>
#include <cstring>

namespace kelbo::wg {

namespace {

constexpr size_t kIPv4Header = 20;
constexpr size_t kUDPHeader = 8;
constexpr size_t kICMPEchoLen = 12;
constexpr uint8_t kTTL = 64;
constexpr uint8_t kICMPEchoRequest = 8;
constexpr uint8_t kICMPEchoReply = 0;
constexpr uint16_t kDNSFlagsRecursionDesired = 0x0100;
constexpr uint16_t kDNSTypeA = 1;
constexpr uint16_t kDNSClassIN = 1;
// A 20-byte IPv4 header plus the 8 bytes of ICMP or UDP header that answerKind may read.
constexpr size_t kMinAnswer = 28;
constexpr char kEchoPayload[] = "vpn2";

void Put16(Packet& p, uint16_t v) {
  p.push_back(static_cast<uint8_t>(v >> 8));
  p.push_back(static_cast<uint8_t>(v));
}
void Set16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Adds without folding, so one call's result can seed the next. An odd last byte is padded with
// zero, so in such a chain only the last span may have an odd length.
uint32_t Sum(uint32_t sum, std::span<const uint8_t> data) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if (i < data.size()) sum += uint32_t{data[i]} << 8;
  return sum;
}

// Loops because adding the carry can carry again: 0x1ffff gives 0x10000, then 0x0001.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

uint16_t Checksum(std::span<const uint8_t> data) { return Fold(Sum(0, data)); }

Packet ipv4Header(uint8_t protocol, const IPv4& src, const IPv4& dst, uint16_t payload_len,
                  uint16_t id) {
  Packet h;
  h.reserve(kIPv4Header);
  // Version 4 in the high half, a header length of five 4-byte words in the low half.
  h.push_back(0x45);
  h.push_back(0);
  Put16(h, static_cast<uint16_t>(payload_len + kIPv4Header));
  Put16(h, id);
  Put16(h, 0);
  h.push_back(kTTL);
  h.push_back(protocol);
  // The checksum field must be zero while the header is summed; Set16 fills it in afterwards.
  Put16(h, 0);
  h.insert(h.end(), src.begin(), src.end());
  h.insert(h.end(), dst.begin(), dst.end());
  Set16(&h[10], Checksum(h));
  return h;
}

Packet dnsQuery(const IPv4& src, const IPv4& dst, uint16_t sport, uint16_t id,
                std::string_view name) {
  Packet msg;
  Put16(msg, id);
  Put16(msg, kDNSFlagsRecursionDesired);
  Put16(msg, 1);  // one question
  Put16(msg, 0);
  Put16(msg, 0);
  Put16(msg, 0);
  // Labels; empty parts (a leading, doubled or trailing dot) are left out, since a zero
  // length would end the name early. A label longer than 63 bytes is cut to fit.
  size_t start = 0;
  // For "a.b" start goes 0, 2, 4 and the loop ends, as 4 is past the size of 3.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, std::min<size_t>(dot - start, 63));
    if (!label.empty()) {
      msg.push_back(static_cast<uint8_t>(label.size()));
      msg.insert(msg.end(), label.begin(), label.end());
    }
    start = dot + 1;
  }
  msg.push_back(0);
  Put16(msg, kDNSTypeA);
  Put16(msg, kDNSClassIN);

  const uint16_t udp_len = static_cast<uint16_t>(kUDPHeader + msg.size());
  Packet udp;
  Put16(udp, sport);
  Put16(udp, kDNSPort);
  Put16(udp, udp_len);
  Put16(udp, 0);
  udp.insert(udp.end(), msg.begin(), msg.end());
  // The pseudo-header is summed but not sent. Its 12 bytes are an even count, so the UDP words
  // stay aligned in the second Sum.
  Packet pseudo(src.begin(), src.end());
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  pseudo.push_back(0);
  pseudo.push_back(kProtoUDP);
  Put16(pseudo, udp_len);
  uint16_t csum = Fold(Sum(Sum(0, pseudo), udp));
  if (csum == 0) csum = 0xffff;  // 0 would mean "no checksum"
  Set16(&udp[6], csum);

  Packet p = ipv4Header(kProtoUDP, src, dst, udp_len, id);
  p.insert(p.end(), udp.begin(), udp.end());
  return p;
}

Packet icmpEcho(const IPv4& src, const IPv4& dst, uint16_t id, uint16_t seq) {
  Packet icmp;
  icmp.push_back(kICMPEchoRequest);
  icmp.push_back(0);
  Put16(icmp, 0);
  Put16(icmp, id);
  Put16(icmp, seq);
  // Four bytes, without the terminating NUL: 8 + 4 makes kICMPEchoLen.
  icmp.insert(icmp.end(), kEchoPayload, kEchoPayload + 4);
  Set16(&icmp[2], Checksum(icmp));
  Packet p = ipv4Header(kProtoICMP, src, dst, static_cast<uint16_t>(kICMPEchoLen), id);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

ProbeAnswer answerKind(std::span<const uint8_t> pkt, const IPv4& resolver, const IPv4& tunnel,
                       uint32_t key) {
  if (pkt.size() < kMinAnswer || (pkt[0] >> 4) != 4) return ProbeAnswer::kNone;
  const size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
  if (ihl < kIPv4Header || pkt.size() < ihl + 8) return ProbeAnswer::kNone;
  if (std::memcmp(&pkt[12], resolver.data(), 4) != 0 ||
      std::memcmp(&pkt[16], tunnel.data(), 4) != 0)
    return ProbeAnswer::kNone;
  const uint8_t* l4 = &pkt[ihl];
  if (pkt[9] == kProtoICMP) {
    // The sequence number is not compared, so a reply to any of the probe's echoes counts.
    if (l4[0] == kICMPEchoReply && Get16(l4 + 4) == static_cast<uint16_t>(key >> 16))
      return ProbeAnswer::kEcho;
    return ProbeAnswer::kNone;
  }
  if (pkt[9] == kProtoUDP) {
    if (Get16(l4) == kDNSPort && Get16(l4 + 2) == static_cast<uint16_t>(key & 0xffff))
      return ProbeAnswer::kDns;
  }
  return ProbeAnswer::kNone;
}

}  // namespace kelbo::wg
