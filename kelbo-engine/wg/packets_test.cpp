/*
 * Checks the packet builders byte by byte at fixed offsets and runs answerKind over a table of
 * good and altered packets. Checksums are verified the way a receiver does it: summing data that
 * already holds its checksum must give 0. The classifier's inputs come from the builders
 * themselves, turned into replies by swapping addresses and patching bytes, so each rejected case
 * differs from an accepted packet in a known place.
 */
#include "kelbo-engine/wg/packets.h"

#include <gtest/gtest.h>

#include <string>

namespace kelbo::wg {
namespace {

const IPv4 kTunnel = {100, 64, 0, 1};
const IPv4 kResolver = {100, 64, 0, 53};

uint16_t At16(const Packet& p, size_t i) { return static_cast<uint16_t>((p[i] << 8) | p[i + 1]); }

TEST(Checksum, Rfc1071) {
  // The words add up to 0x2ddf0, and folding the carry gives 0xddf0 + 2 = 0xddf2.
  const uint8_t even[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Checksum(even), static_cast<uint16_t>(~0xddf2));
  const uint8_t odd[] = {0x12, 0x34, 0x56};  // 0x1234 + 0x5600
  EXPECT_EQ(Checksum(odd), static_cast<uint16_t>(~0x6834));
  const uint8_t carry[] = {0xff, 0xff, 0x00, 0x02};  // folds to 0x0002
  EXPECT_EQ(Checksum(carry), static_cast<uint16_t>(~0x0002));
}

TEST(Ipv4Header, FieldsAndChecksum) {
  Packet h = ipv4Header(kProtoUDP, kTunnel, kResolver, 40, 0xbeef);
  ASSERT_EQ(h.size(), 20u);
  EXPECT_EQ(h[0], 0x45);
  // The total length counts the header too: 40 + 20.
  EXPECT_EQ(At16(h, 2), 60);
  EXPECT_EQ(At16(h, 4), 0xbeef);
  EXPECT_EQ(At16(h, 6), 0);
  EXPECT_EQ(h[8], 64);
  EXPECT_EQ(h[9], kProtoUDP);
  EXPECT_EQ(Checksum(h), 0) << "a header with its checksum sums to zero";
}

TEST(DnsQuery, WholePacket) {
  Packet p = dnsQuery(kTunnel, kResolver, 23456, 0x4242, "probe.example.org");
  const std::string qname =
      "\x05probe\x07"
      "example\x03org";
  // The encoded name takes 18 bytes, so the packet has 20 + 8 + 12 + 18 + 1 + 4 = 63.
  ASSERT_EQ(p.size(), 20u + 8 + 12 + qname.size() + 1 + 4);
  EXPECT_EQ(At16(p, 4), 0x4242) << "identification is the DNS id";
  EXPECT_EQ(Checksum({p.data(), 20}), 0);
  EXPECT_EQ(At16(p, 20), 23456);
  EXPECT_EQ(At16(p, 22), 53);
  // The UDP length leaves out the IP header: 63 - 20 = 43.
  EXPECT_EQ(At16(p, 24), p.size() - 20);
  EXPECT_EQ(At16(p, 28), 0x4242);
  EXPECT_EQ(At16(p, 30), 0x0100);
  EXPECT_EQ(At16(p, 32), 1);
  EXPECT_EQ(std::string(p.begin() + 40, p.begin() + 40 + qname.size()), qname);
  EXPECT_EQ(p[40 + qname.size()], 0);
  EXPECT_EQ(At16(p, 41 + qname.size()), 1);
  EXPECT_EQ(At16(p, 43 + qname.size()), 1);
  // The UDP checksum over the pseudo-header verifies.
  Packet pseudo(kTunnel.begin(), kTunnel.end());
  pseudo.insert(pseudo.end(), kResolver.begin(), kResolver.end());
  // Bytes 24 and 25 are the UDP length as it stands in the packet.
  pseudo.insert(pseudo.end(), {0, kProtoUDP, p[24], p[25]});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  EXPECT_EQ(Checksum(pseudo), 0);
  EXPECT_NE(At16(p, 26), 0);
}

TEST(DnsQuery, EmptyLabelsAreLeftOut) {
  Packet a = dnsQuery(kTunnel, kResolver, 20000, 1, "example.com.");
  Packet b = dnsQuery(kTunnel, kResolver, 20000, 1, "example.com");
  EXPECT_EQ(a, b);
}

TEST(IcmpEcho, WholePacket) {
  Packet p = icmpEcho(kTunnel, kResolver, 0x1234, 6);
  ASSERT_EQ(p.size(), 32u);
  EXPECT_EQ(p[9], kProtoICMP);
  EXPECT_EQ(At16(p, 4), 0x1234);
  EXPECT_EQ(p[20], 8);
  EXPECT_EQ(p[21], 0);
  EXPECT_EQ(At16(p, 24), 0x1234);
  EXPECT_EQ(At16(p, 26), 6);
  EXPECT_EQ(std::string(p.begin() + 28, p.end()), "vpn2");
  // The ICMP checksum covers the 12 bytes after the IP header and no pseudo-header.
  EXPECT_EQ(Checksum({p.data() + 20, 12}), 0);
}

// A reply as it comes back: swap the addresses of one of our packets and patch its fields.
Packet Reply(Packet p) {
  // Bytes 12 to 15 are the source and 16 to 19 the destination. The header checksum still holds,
  // since a sum does not depend on the order of its words.
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  return p;
}

TEST(AnswerKind, Table) {
  const uint16_t port = 31000, echo = 0x7777;
  const uint32_t key = (uint32_t{echo} << 16) | port;
  Packet dns = Reply(dnsQuery(kTunnel, kResolver, port, 1, "x.test"));
  std::swap(dns[20], dns[22]);  // source port 53, destination the probe's port
  std::swap(dns[21], dns[23]);
  Packet echo_reply = Reply(icmpEcho(kTunnel, kResolver, echo, 1));
  // Turns type 8 into an echo reply. The ICMP checksum is left as it was, because answerKind does
  // not look at it.
  echo_reply[20] = 0;

  struct Case {
    const char* name;
    Packet pkt;
    ProbeAnswer want;
  };
  std::vector<Case> cases = {
      {"dns answer", dns, ProbeAnswer::kDns},
      {"echo reply", echo_reply, ProbeAnswer::kEcho},
      {"echo request", Reply(icmpEcho(kTunnel, kResolver, echo, 1)), ProbeAnswer::kNone},
      {"query of ours going out", dnsQuery(kTunnel, kResolver, port, 1, "x.test"),
       ProbeAnswer::kNone},
  };
  Packet other_port = dns;
  // Flips the lowest bit of the destination port: 31000 becomes 31001.
  other_port[23] ^= 1;
  cases.push_back({"dns to another port", other_port, ProbeAnswer::kNone});
  Packet other_src = dns;
  // Byte 15 ends the source address, so the packet now comes from 100.64.0.54.
  other_src[15] = 54;
  cases.push_back({"dns from another address", other_src, ProbeAnswer::kNone});
  Packet other_id = echo_reply;
  // Byte 25 is the low byte of the echo identifier: 0x7777 becomes 0x7776.
  other_id[25] ^= 1;
  cases.push_back({"echo with another id", other_id, ProbeAnswer::kNone});
  // One byte below the minimum of 28.
  cases.push_back({"short", Packet(dns.begin(), dns.begin() + 27), ProbeAnswer::kNone});
  Packet v6 = dns;
  // Version 6 with the header length still 5, so the version alone decides.
  v6[0] = 0x65;
  cases.push_back({"not IPv4", v6, ProbeAnswer::kNone});
  Packet small_ihl = dns;
  // Four words make a header of 16 bytes.
  small_ihl[0] = 0x44;
  cases.push_back({"header length below 20", small_ihl, ProbeAnswer::kNone});
  Packet long_ihl = echo_reply;
  long_ihl[0] = 0x47;  // 28-byte header leaves 4 bytes: too short
  cases.push_back({"header leaves no 8 bytes", long_ihl, ProbeAnswer::kNone});
  Packet tcp = dns;
  tcp[9] = 6;
  cases.push_back({"tcp", tcp, ProbeAnswer::kNone});
  for (const auto& c : cases)
    EXPECT_EQ(answerKind(c.pkt, kResolver, kTunnel, key), c.want) << c.name;
}

}  // namespace
}  // namespace kelbo::wg
