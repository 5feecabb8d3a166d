#include "kelbo-engine/wireguard/offload.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelbo::wireguard::offload {

namespace {

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr uint8_t kProtoTcp = 6;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kUdpChecksumOffset = 6;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr size_t kMaxSuperPacket = 65535;
// The most segments one coalesced write carries (the kernel's GSO segment limit).
constexpr size_t kMaxCoalescedSegments = 64;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

void FixIPv4HeaderChecksum(uint8_t* ip, size_t ihl) {
  Put16(ip + 10, 0);
  Put16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {ip, ihl}))));
}

// A TCP segment that may join a coalesced write.
struct TcpSegment {
  bool v6 = false;
  size_t ip_len = 0, tcp_len = 0, payload_len = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

bool ParseMergeable(std::span<const uint8_t> p, TcpSegment& s) {
  if (p.size() < kIPv4MinHeader) return false;
  const uint8_t version = p[0] >> 4;
  if (version == 4) {
    if ((p[0] & 0x0f) != 5 || p[9] != kProtoTcp) return false;  // no IP options
    if (Get16(&p[2]) != p.size()) return false;
    if ((Get16(&p[6]) & 0x3fff) != 0) return false;  // fragment (MF or offset)
    s.v6 = false;
    s.ip_len = kIPv4MinHeader;
  } else if (version == 6) {
    if (p.size() < kIPv6Header || p[6] != kProtoTcp) return false;  // no extension headers
    if (Get16(&p[4]) + kIPv6Header != p.size()) return false;
    s.v6 = true;
    s.ip_len = kIPv6Header;
  } else {
    return false;
  }
  if (p.size() < s.ip_len + kTcpMinHeader) return false;
  const uint8_t* th = &p[s.ip_len];
  s.tcp_len = static_cast<size_t>(th[12] >> 4) * 4;
  if (s.tcp_len < kTcpMinHeader || s.ip_len + s.tcp_len > p.size()) return false;
  s.flags = th[13];
  if ((s.flags & ~(kTcpAck | kTcpPsh)) != 0 || !(s.flags & kTcpAck)) return false;
  s.payload_len = p.size() - s.ip_len - s.tcp_len;
  if (s.payload_len == 0) return false;
  s.seq = Get32(th + 4);
  return true;
}

// Same flow and same headers in every byte that a super-packet repeats per segment.
bool SameHeaders(std::span<const uint8_t> a, std::span<const uint8_t> b, const TcpSegment& sa,
                 const TcpSegment& sb) {
  if (sa.v6 != sb.v6 || sa.tcp_len != sb.tcp_len) return false;
  if (sa.v6) {
    if (std::memcmp(&a[0], &b[0], 4) != 0 || a[7] != b[7]) return false;  // class, label, hops
    if (std::memcmp(&a[8], &b[8], 32) != 0) return false;                 // addresses
  } else {
    if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40))
      return false;  // tos, ttl, DF
    if (std::memcmp(&a[12], &b[12], 8) != 0) return false;
  }
  const uint8_t* ta = &a[sa.ip_len];
  const uint8_t* tb = &b[sb.ip_len];
  if (std::memcmp(ta, tb, 4) != 0) return false;            // ports
  if (std::memcmp(ta + 8, tb + 8, 4) != 0) return false;    // acknowledgement
  if (std::memcmp(ta + 14, tb + 14, 2) != 0) return false;  // window
  return std::memcmp(ta + kTcpMinHeader, tb + kTcpMinHeader, sa.tcp_len - kTcpMinHeader) == 0;
}

struct OpenGroup {
  size_t write_index;  // into the plan
  TcpSegment first;
  uint32_t next_seq;
  size_t total;  // bytes of the super-packet so far
  size_t last_payload;
  bool closed;
};

void FinishGroup(CoalescedWrite& w, std::span<const std::span<const uint8_t>> packets,
                 const OpenGroup& g) {
  if (w.more.empty()) return;  // a lone segment goes out as it is
  std::span<const uint8_t> first = packets[w.first];
  const size_t hdr = g.first.ip_len + g.first.tcp_len;
  w.headers.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(hdr));
  uint8_t* ip = w.headers.data();
  uint8_t* th = ip + g.first.ip_len;
  if (g.first.v6) {
    Put16(ip + 4, static_cast<uint16_t>(g.total - kIPv6Header));
  } else {
    Put16(ip + 2, static_cast<uint16_t>(g.total));
    FixIPv4HeaderChecksum(ip, kIPv4MinHeader);
  }
  // The last segment's PSH belongs to the super-packet; the kernel puts it on the last
  // segment again when it splits.
  const uint8_t last_flags = packets[w.more.back()][g.first.ip_len + 13];
  th[13] = static_cast<uint8_t>((th[13] & ~kTcpPsh) | (last_flags & kTcpPsh));
  const uint32_t tcp_total = static_cast<uint32_t>(g.total - g.first.ip_len);
  Put16(th + kTcpChecksumOffset, 0);
  Put16(th + kTcpChecksumOffset, ChecksumFold(PseudoHeaderSum(w.headers, kProtoTcp, tcp_total)));
  w.payload_offset = hdr;
  w.hdr.flags = VirtioNetHdr::kFlagNeedsCsum;
  w.hdr.gso_type = g.first.v6 ? VirtioNetHdr::kGsoTcpV6 : VirtioNetHdr::kGsoTcpV4;
  w.hdr.gso_size = static_cast<uint16_t>(g.first.payload_len);
  w.hdr.hdr_len = static_cast<uint16_t>(hdr);
  w.hdr.csum_start = static_cast<uint16_t>(g.first.ip_len);
  w.hdr.csum_offset = kTcpChecksumOffset;
}

}  // namespace

void VirtioNetHdr::Encode(uint8_t out[kSize]) const {
  out[0] = flags;
  out[1] = gso_type;
  std::memcpy(out + 2, &hdr_len, 2);
  std::memcpy(out + 4, &gso_size, 2);
  std::memcpy(out + 6, &csum_start, 2);
  std::memcpy(out + 8, &csum_offset, 2);
}

VirtioNetHdr VirtioNetHdr::Decode(const uint8_t in[kSize]) {
  VirtioNetHdr h;
  h.flags = in[0];
  h.gso_type = in[1];
  std::memcpy(&h.hdr_len, in + 2, 2);
  std::memcpy(&h.gso_size, in + 4, 2);
  std::memcpy(&h.csum_start, in + 6, 2);
  std::memcpy(&h.csum_offset, in + 8, 2);
  return h;
}

namespace {

// Whole 32-byte blocks, eight 32-bit words at a time, widened into four 64-bit lanes; with
// `dst` the blocks are stored there too. A super-packet's worth of words cannot overflow a lane.
__attribute__((target("avx2"))) uint64_t SumBlocksAvx2(const uint8_t* p, size_t blocks,
                                                       uint8_t* dst) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo = zero, hi = zero;
  for (size_t i = 0; i < blocks; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    if (dst) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * i), v);
    lo = _mm256_add_epi64(lo, _mm256_unpacklo_epi32(v, zero));
    hi = _mm256_add_epi64(hi, _mm256_unpackhi_epi32(v, zero));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(lo, hi));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Read during static initialisation, which may run before the compiler's own CPU probe.
const bool kHaveAvx2 = []() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// The one's-complement sum does not depend on byte order (RFC 1071): add the data as native
// 32-bit words into 64-bit accumulators (the carries pile up in the high halves and are folded
// back once), then swap the folded 16 bits into network order. With kCopy the words are also
// stored at `dst` on the way, so that a segment is copied and summed in one pass.
template <bool kCopy>
uint32_t SumWords(uint32_t sum, const uint8_t* p, size_t n, uint8_t* dst) {
  uint64_t a = 0, b = 0;
  // Every byte the tunnel sends with offloads is summed here: the vector loop takes the bulk.
  if (n >= 128 && kHaveAvx2) {
    const size_t blocks = n / 32;
    a = SumBlocksAvx2(p, blocks, kCopy ? dst : nullptr);
    p += blocks * 32;
    n -= blocks * 32;
    if constexpr (kCopy) dst += blocks * 32;
  }
  for (; n >= 16; p += 16, n -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    if constexpr (kCopy) {
      std::memcpy(dst, w, sizeof w);
      dst += sizeof w;
    }
    a += uint64_t{w[0]} + w[1];
    b += uint64_t{w[2]} + w[3];
  }
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (kCopy) {
      std::memcpy(dst, &w, sizeof w);
      dst += sizeof w;
    }
    a += w;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (kCopy) {
      std::memcpy(dst, &w, sizeof w);
      dst += sizeof w;
    }
    b += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    if constexpr (kCopy) *dst = *p;
    // The odd last byte is the high half of a word padded with zero, in network order.
    uint8_t w[2] = {*p, 0};
    uint16_t v;
    std::memcpy(&v, w, sizeof v);
    b += v;
  }
  uint64_t acc = (a >> 32) + (a & 0xffffffff) + (b >> 32) + (b & 0xffffffff);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  uint16_t folded = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
  uint64_t s = uint64_t{sum} + folded;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return static_cast<uint32_t>(s);
}

}  // namespace

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  // Every segment of an offloaded read is summed: this runs over every byte the tunnel sends.
  return SumWords<false>(sum, data.data(), data.size(), nullptr);
}

uint32_t ChecksumCopy(uint32_t sum, uint8_t* dst, std::span<const uint8_t> src) {
  return SumWords<true>(sum, src.data(), src.size(), dst);
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t proto, uint32_t l4_len) {
  uint32_t sum = 0;
  if ((ip[0] >> 4) == 6) {
    sum = ChecksumAdd(sum, ip.subspan(8, 32));
  } else {
    sum = ChecksumAdd(sum, ip.subspan(12, 8));
  }
  uint64_t s = uint64_t{sum} + proto + (l4_len >> 16) + (l4_len & 0xffff);
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return static_cast<uint32_t>(s);
}

base::Status CompleteChecksum(const VirtioNetHdr& hdr, std::span<uint8_t> pkt) {
  if (!(hdr.flags & VirtioNetHdr::kFlagNeedsCsum)) return {};
  const size_t start = hdr.csum_start;
  const size_t field = start + hdr.csum_offset;
  if (start >= pkt.size() || field + 2 > pkt.size())
    return base::Fail("wg: offload: checksum offsets out of range");
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, pkt.subspan(start))));
  // UDP sends a computed 0 as all ones (0 means "no checksum").
  if (c == 0 && hdr.csum_offset == kUdpChecksumOffset) c = 0xffff;
  Put16(&pkt[field], c);
  return {};
}

base::Result<GsoSplitter> GsoSplitter::Make(const VirtioNetHdr& hdr, std::span<const uint8_t> pkt) {
  GsoSplitter s;
  s.pkt_ = pkt;
  const uint8_t type = hdr.gso_type & ~VirtioNetHdr::kGsoEcn;
  if (type != VirtioNetHdr::kGsoTcpV4 && type != VirtioNetHdr::kGsoTcpV6) {
    return base::Fail("wg: offload: unsupported segmentation type " + std::to_string(type));
  }
  s.v6_ = type == VirtioNetHdr::kGsoTcpV6;
  if (pkt.empty() || (pkt[0] >> 4) != (s.v6_ ? 6 : 4))
    return base::Fail("wg: offload: IP version does not match");
  s.ip_len_ = hdr.csum_start;
  if (s.ip_len_ < (s.v6_ ? kIPv6Header : kIPv4MinHeader) ||
      s.ip_len_ + kTcpMinHeader > pkt.size()) {
    return base::Fail("wg: offload: bad header offsets");
  }
  if (!s.v6_ && s.ip_len_ != static_cast<size_t>(pkt[0] & 0x0f) * 4)
    return base::Fail("wg: offload: bad IPv4 header");
  const size_t tcp_len = static_cast<size_t>(pkt[s.ip_len_ + 12] >> 4) * 4;
  s.hdr_len_ = s.ip_len_ + tcp_len;
  if (tcp_len < kTcpMinHeader || s.hdr_len_ > pkt.size())
    return base::Fail("wg: offload: bad TCP header");
  s.mss_ = hdr.gso_size;
  if (s.mss_ == 0) return base::Fail("wg: offload: zero segment size");
  const size_t payload = pkt.size() - s.hdr_len_;
  s.segments_ = payload == 0 ? 1 : static_cast<int>((payload + s.mss_ - 1) / s.mss_);
  return s;
}

size_t GsoSplitter::SegmentLength(int i) const {
  const size_t payload = pkt_.size() - hdr_len_;
  const size_t off = static_cast<size_t>(i) * mss_;
  return hdr_len_ + std::min(mss_, payload - std::min(payload, off));
}

base::Result<size_t> GsoSplitter::Write(int i, std::span<uint8_t> out) const {
  const size_t payload = pkt_.size() - hdr_len_;
  const size_t off = static_cast<size_t>(i) * mss_;
  const size_t len = SegmentLength(i);
  const size_t seg = len - hdr_len_;
  if (len > out.size()) return base::Fail("wg: offload: segment larger than the buffer");
  std::memcpy(out.data(), pkt_.data(), hdr_len_);
  uint8_t* ip = out.data();
  if (v6_) {
    Put16(ip + 4, static_cast<uint16_t>(len - kIPv6Header));
  } else {
    Put16(ip + 2, static_cast<uint16_t>(len));
    Put16(ip + 4, static_cast<uint16_t>(Get16(ip + 4) + i));
    FixIPv4HeaderChecksum(ip, ip_len_);
  }
  uint8_t* th = ip + ip_len_;
  Put32(th + 4, Get32(th + 4) + static_cast<uint32_t>(off));
  if (i != segments_ - 1) th[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
  if (i != 0) th[13] &= static_cast<uint8_t>(~kTcpCwr);
  const uint32_t l4 = static_cast<uint32_t>(len - ip_len_);
  Put16(th + kTcpChecksumOffset, 0);
  // The TCP header is a whole number of 32-bit words, so the payload's sum starts on a word
  // of its own and the payload is copied and summed in one pass.
  uint32_t sum = PseudoHeaderSum({out.data(), len}, kProtoTcp, l4);
  sum = ChecksumAdd(sum, {th, hdr_len_ - ip_len_});
  sum = ChecksumCopy(sum, out.data() + hdr_len_,
                     pkt_.subspan(hdr_len_ + std::min(off, payload), seg));
  Put16(th + kTcpChecksumOffset, static_cast<uint16_t>(~ChecksumFold(sum)));
  return len;
}

std::vector<CoalescedWrite> PlanWrites(std::span<const std::span<const uint8_t>> packets) {
  std::vector<CoalescedWrite> plan;
  std::vector<OpenGroup> groups;  // small: one per TCP flow seen in this batch
  plan.reserve(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    TcpSegment s;
    const bool mergeable = ParseMergeable(packets[i], s);
    OpenGroup* match = nullptr;
    if (mergeable) {
      for (auto& g : groups) {
        if (!g.closed && SameHeaders(packets[plan[g.write_index].first], packets[i], g.first, s)) {
          match = &g;
          break;
        }
      }
    } else if (packets[i].size() >= kIPv4MinHeader) {
      // A segment that cannot join (SYN, FIN, RST, options changed) must not be overtaken by
      // its flow's earlier segments: close every group, cheaply and safely.
      for (auto& g : groups) g.closed = true;
    }
    if (match) {
      const bool extends = s.seq == match->next_seq && s.payload_len <= match->first.payload_len &&
                           match->last_payload == match->first.payload_len &&
                           match->total + s.payload_len <= kMaxSuperPacket &&
                           plan[match->write_index].more.size() + 1 < kMaxCoalescedSegments;
      if (extends) {
        plan[match->write_index].more.push_back(i);
        match->next_seq += static_cast<uint32_t>(s.payload_len);
        match->total += s.payload_len;
        match->last_payload = s.payload_len;
        if (s.flags & kTcpPsh) match->closed = true;
        continue;
      }
      match->closed = true;
    }
    CoalescedWrite w;
    w.first = i;
    plan.push_back(std::move(w));
    if (mergeable) {
      groups.push_back({plan.size() - 1, s, s.seq + static_cast<uint32_t>(s.payload_len),
                        packets[i].size(), s.payload_len, (s.flags & kTcpPsh) != 0});
    }
  }
  for (const auto& g : groups) FinishGroup(plan[g.write_index], packets, g);
  return plan;
}

}  // namespace kelbo::wireguard::offload
