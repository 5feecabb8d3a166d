/*
 * Builds packets in memory and drives the checksum routines, the virtio header, PlanWrites and
 * GsoSplitter over them without a device. Tcp makes complete segments and ValidTcp verifies them,
 * but both rely on the library's own checksum functions, so the Checksum tests first hold those
 * against a fixed value and a plain reference sum. The central test sends segments through
 * PlanWrites, joins them as the plan says, splits the result and expects the original bytes back.
 */
#include "kelbo-engine/wireguard/offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelbo::wireguard::offload {
namespace {

using Packet = std::vector<uint8_t>;

// Local big-endian helpers, since offload.cpp keeps its own in an unnamed namespace. Put16 of 5201
// (0x1451) stores 0x14, then 0x51.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kSyn = 0x02;

// A complete, checksummed TCP segment. Options: a 12-byte timestamp block when `ts` != 0.
Packet Tcp(bool v6, uint32_t seq, size_t payload, uint8_t flags = kAck, uint16_t ip_id = 7,
           uint32_t ts = 0, uint16_t sport = 40000) {
  const size_t ip = v6 ? 40 : 20, th = ts ? 32 : 20;
  Packet p(ip + th + payload);
  if (v6) {
    p[0] = 0x60;
    // The IPv6 length leaves out the 40-byte IP header, while the IPv4 total below includes its
    // header. ParseMergeable refuses a packet whose length field disagrees with its size.
    Put16(&p[4], static_cast<uint16_t>(th + payload));
    p[6] = 6;
    p[7] = 64;
    p[8 + 15] = 1;  // 2001:db8::1 style addresses are enough here
    p[24 + 15] = 2;
    p[8] = p[24] = 0x20;
  } else {
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint16_t>(p.size()));
    Put16(&p[4], ip_id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[] = {100, 64, 0, 1}, dst[] = {100, 64, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    // Computed last, while the checksum field itself is still zero, because it covers every header
    // byte set above.
    Put16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {p.data(), 20}))));
  }
  uint8_t* t = &p[ip];
  Put16(t, sport);
  Put16(t + 2, 5201);
  Put32(t + 4, seq);
  Put32(t + 8, 0xabcdef01);
  // The header length in 32-bit words sits in the upper four bits: 32 bytes gives 8, stored as
  // 0x80.
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  t[13] = flags;
  Put16(t + 14, 512);
  if (ts) {
    // Two one-byte NOPs pad the ten-byte timestamp option (kind 8, length 10) to 12 bytes; its
    // echo half stays zero.
    t[20] = 1;
    t[21] = 1;
    t[22] = 8;
    t[23] = 10;
    Put32(t + 24, ts);
  }
  // Each payload byte is the low byte of its own sequence number, so data that ends up in the
  // wrong segment shows in a comparison.
  for (size_t i = 0; i < payload; ++i) t[th + i] = static_cast<uint8_t>(seq + i);
  uint32_t sum =
      ChecksumAdd(PseudoHeaderSum(p, 6, static_cast<uint32_t>(th + payload)), {t, th + payload});
  Put16(t + 16, static_cast<uint16_t>(~ChecksumFold(sum)));
  return p;
}

// Summing data together with its stored complement folds to 0xffff when the checksum is right, so
// no field has to be cleared first.
bool ValidTcp(const Packet& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ip = v6 ? 40 : 20;
  if (!v6 && ChecksumFold(ChecksumAdd(0, {p.data(), 20})) != 0xffff) return false;
  const uint32_t l4 = static_cast<uint32_t>(p.size() - ip);
  return ChecksumFold(ChecksumAdd(PseudoHeaderSum(p, 6, l4), {p.data() + ip, l4})) == 0xffff;
}

TEST(Checksum, Rfc1071Example) {
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The four words add up to 0x2ddf0, and folding the carry gives 0xddf0 + 2 = 0xddf2.
  // ChecksumFold does not complement.
  EXPECT_EQ(ChecksumFold(ChecksumAdd(0, data)), 0xddf2);
  const uint8_t odd[] = {0x01};
  EXPECT_EQ(ChecksumFold(ChecksumAdd(0, odd)), 0x0100);
}

// The word-at-a-time sum (and the sum that copies on the way) against the definition, 16 bits at a
// time in network order: every length around the unrolled block sizes, at every alignment, chained
// onto a running sum, including data whose sum carries many times (all ones) and data that sums to
// zero.
TEST(Checksum, MatchesTheDefinitionAtEveryLengthAndAlignment) {
  const auto reference = [](uint32_t sum, std::span<const uint8_t> d) {
    uint64_t s = sum;
    for (size_t i = 0; i < d.size(); i += 2)
      s += (uint32_t{d[i]} << 8) | (i + 1 < d.size() ? d[i + 1] : 0);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
  };
  // The 8 spare bytes leave room for the longest length, 4096, at the largest offset, 7.
  std::vector<uint8_t> random(4096 + 8);
  uint32_t x = 12345;
  // A fixed seed keeps failures repeatable. The byte is taken from bit 16 up because the low bits
  // of such a generator repeat after short periods.
  for (auto& b : random) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  const std::vector<uint8_t> ones(4096 + 8, 0xff), zeros(4096 + 8, 0);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* data;
  };
  for (const Case& c : {Case{"random", &random}, Case{"ones", &ones}, Case{"zeros", &zeros}}) {
    for (size_t align = 0; align < 8; ++align) {
      // The vector loop starts at 128 bytes, hence 127, 128 and 129. With AVX2, 159 leaves 31
      // bytes after four blocks, which pass through every tail step: 16, three times 4, 2 and 1.
      for (size_t len : {0,  1,  2,  3,  4,   5,   7,   15,  16,   17,   31,
                         33, 63, 64, 65, 127, 128, 129, 159, 1379, 1380, 4096}) {
        const std::span<const uint8_t> d(c.data->data() + align, len);
        // The last start value is close to the 32-bit limit, so adding the data's sum can overflow
        // and the carry must be wrapped back in.
        for (uint32_t start : {0u, 0x1234u, 0xffffu, 0xfffffff0u}) {
          EXPECT_EQ(ChecksumFold(ChecksumAdd(start, d)), reference(start, d))
              << c.name << " align " << align << " len " << len << " start " << start;
          // One byte more than needed, holding a marker that reveals a write past the end.
          std::vector<uint8_t> copy(len + 1, 0xa5);
          EXPECT_EQ(ChecksumFold(ChecksumCopy(start, copy.data(), d)), reference(start, d))
              << "copying: " << c.name << " align " << align << " len " << len;
          EXPECT_TRUE(std::equal(d.begin(), d.end(), copy.begin())) << "len " << len;
          EXPECT_EQ(copy[len], 0xa5) << "wrote past the end at len " << len;
        }
      }
    }
  }
}

TEST(VirtioHeader, RoundTrips) {
  VirtioNetHdr h;
  h.flags = 1;
  h.gso_type = VirtioNetHdr::kGsoTcpV6;
  h.hdr_len = 72;
  h.gso_size = 1380;
  h.csum_start = 40;
  h.csum_offset = 16;
  uint8_t raw[VirtioNetHdr::kSize];
  h.Encode(raw);
  VirtioNetHdr d = VirtioNetHdr::Decode(raw);
  EXPECT_EQ(d.gso_size, 1380);
  EXPECT_EQ(d.csum_start, 40);
  EXPECT_EQ(d.hdr_len, 72);
}

// Coalescing a run of segments and splitting the super-packet again gives back exactly the
// segments we started with.
class CoalesceSplit : public ::testing::TestWithParam<bool> {};

TEST_P(CoalesceSplit, RoundTripIsExact) {
  const bool v6 = GetParam();
  std::vector<Packet> in;
  for (int i = 0; i < 5; ++i) {
    // Write numbers the IPv4 IDs upward from the first segment's, so the input must use 7, 8, 9
    // and so on to come back exactly. PSH is only on the last segment, because it closes a group
    // and Write clears it on all earlier ones.
    in.push_back(Tcp(v6, 1000 + i * 1200, i == 4 ? 300 : 1200, i == 4 ? (kAck | kPsh) : kAck,
                     static_cast<uint16_t>(7 + i), 99));
  }
  std::vector<std::span<const uint8_t>> spans(in.begin(), in.end());
  auto plan = PlanWrites(spans);
  ASSERT_EQ(plan.size(), 1u);
  const auto& w = plan[0];
  EXPECT_EQ(w.more.size(), 4u);
  EXPECT_EQ(w.hdr.gso_size, 1200);
  EXPECT_EQ(w.hdr.gso_type, v6 ? VirtioNetHdr::kGsoTcpV6 : VirtioNetHdr::kGsoTcpV4);
  Packet super = w.headers;
  // Only payloads are appended, as the merged headers already lead. For IPv4 that makes 52 + 4 *
  // 1200 + 300 = 5152 bytes.
  auto add = [&](size_t i) {
    super.insert(super.end(), in[i].begin() + w.payload_offset, in[i].end());
  };
  add(w.first);
  for (size_t i : w.more) add(i);
  auto split = GsoSplitter::Make(w.hdr, super);
  ASSERT_TRUE(split) << split.error().what();
  // The payload of 5100 bytes is cut every 1200, rounded up: four full segments and one of 300.
  ASSERT_EQ(split->Segments(), 5);
  for (int i = 0; i < 5; ++i) {
    Packet out(2000);
    auto len = split->Write(i, out);
    ASSERT_TRUE(len);
    out.resize(*len);
    EXPECT_TRUE(ValidTcp(out)) << "segment " << i;
    EXPECT_EQ(out, in[i]) << "segment " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(V4AndV6, CoalesceSplit, ::testing::Bool());

TEST(PlanWrites, KeepsOrderAndOnlyMergesTrueRuns) {
  std::vector<Packet> in = {
      Tcp(false, 0, 1000),                        // 0: group A
      Tcp(false, 1000, 1000),                     // 1: joins A
      Tcp(false, 5000, 1000, kAck, 7, 0, 40001),  // 2: another flow: group B
      Tcp(false, 3000, 1000),                     // 3: gap in A's sequence: new group C
      Tcp(false, 4000, 1000, kAck, 7, 1),         // 4: options differ from C: alone
      Tcp(false, 6000, 1000, kAck, 7, 0, 40001),  // 5: joins B
      Tcp(false, 7000, 0, kSyn),                  // 6: not mergeable: closes all groups
      Tcp(false, 7000, 1000, kAck, 7, 0, 40001),  // 7: B's flow again, a new group
      Packet{0x45, 0},                            // 8: truncated junk goes alone
  };
  std::vector<std::span<const uint8_t>> spans(in.begin(), in.end());
  auto plan = PlanWrites(spans);
  std::vector<std::pair<size_t, std::vector<size_t>>> got;
  for (const auto& w : plan) got.push_back({w.first, w.more});
  // Writes are ordered by their first packet. Packet 5 thus moves ahead of 3 and 4, which is
  // allowed because they belong to another flow. Packet 3 starts at 3000 where group A expected
  // 2000.
  std::vector<std::pair<size_t, std::vector<size_t>>> want = {{0, {1}}, {2, {5}}, {3, {}}, {4, {}},
                                                              {6, {}},  {7, {}},  {8, {}}};
  EXPECT_EQ(got, want);
  for (const auto& w : plan) {
    EXPECT_EQ(w.headers.empty(), w.more.empty());
    if (w.more.empty()) {
      EXPECT_EQ(w.hdr.gso_type, VirtioNetHdr::kGsoNone);
    }
  }
}

// The third segment continues the sequence at 1500, yet it cannot join: the splitter cuts at every
// 1000 bytes, so a short segment is possible only at the end.
TEST(PlanWrites, SegmentAfterAShortOneStartsANewWrite) {
  std::vector<Packet> in = {Tcp(false, 0, 1000), Tcp(false, 1000, 500), Tcp(false, 1500, 1000)};
  std::vector<std::span<const uint8_t>> spans(in.begin(), in.end());
  auto plan = PlanWrites(spans);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].more, std::vector<size_t>{1});
  EXPECT_EQ(plan[1].first, 2u);
}

TEST(CompleteChecksum, FinishesAPartialUdpChecksum) {
  Packet p(20 + 8 + 5);
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  p[9] = 17;
  p[12] = 192, p[13] = 0, p[14] = 2, p[15] = 1;
  p[16] = 192, p[17] = 0, p[18] = 2, p[19] = 2;
  Put16(&p[20], 1234);
  Put16(&p[22], 53);
  Put16(&p[24], 13);
  std::memcpy(&p[28], "hello", 5);
  // What the kernel leaves: the pseudo-header sum in the field.
  Put16(&p[26], ChecksumFold(PseudoHeaderSum(p, 17, 13)));
  VirtioNetHdr h;
  h.flags = VirtioNetHdr::kFlagNeedsCsum;
  h.csum_start = 20;
  h.csum_offset = 6;
  ASSERT_TRUE(CompleteChecksum(h, p));
  // The partial value left in the field stood in for the pseudo-header when CompleteChecksum
  // summed from csum_start, so the finished checksum must verify with the pseudo-header included.
  EXPECT_EQ(ChecksumFold(ChecksumAdd(PseudoHeaderSum(p, 17, 13), {p.data() + 20, 13})), 0xffff);
  h.csum_start = 40;  // past the end
  EXPECT_FALSE(CompleteChecksum(h, p));
}

TEST(GsoSplitter, RefusesWhatItCannotSplit) {
  Packet p = Tcp(false, 0, 3000);
  VirtioNetHdr h;
  h.gso_type = VirtioNetHdr::kGsoUdp;
  h.gso_size = 1000;
  h.csum_start = 20;
  EXPECT_FALSE(GsoSplitter::Make(h, p));
  h.gso_type = VirtioNetHdr::kGsoTcpV6;  // version mismatch
  EXPECT_FALSE(GsoSplitter::Make(h, p));
  h.gso_type = VirtioNetHdr::kGsoTcpV4;
  // 60 lies within the packet and passes the range test, so the refusal comes from the comparison
  // with the header's own length, 5 * 4 = 20.
  h.csum_start = 60;  // not the IPv4 header length
  EXPECT_FALSE(GsoSplitter::Make(h, p));
  h.csum_start = 20;
  h.gso_size = 0;
  EXPECT_FALSE(GsoSplitter::Make(h, p));
  h.gso_size = 1000;
  // 30 bytes cannot hold 20 of IP and 20 of TCP header.
  EXPECT_FALSE(GsoSplitter::Make(h, Packet(p.begin(), p.begin() + 30)));
  // The splitter keeps a span into p and no copy, so p must outlive it.
  auto s = GsoSplitter::Make(h, p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Segments(), 3);
  Packet small(100);
  // Segment 0 needs 40 + 1000 bytes, and Write checks this before it copies anything.
  EXPECT_FALSE(s->Write(0, small)) << "a segment larger than the buffer must be refused";
  EXPECT_EQ(Get32(&p[24]), 0u);
}

}  // namespace
}  // namespace kelbo::wireguard::offload
