// Packet work behind the TUN offloads: the virtio header the kernel puts in front of each
// packet on an IFF_VNET_HDR device, finishing a partial checksum, splitting a TCP
// super-packet (TSO) into wire-sized segments, and coalescing consecutive TCP segments of
// one flow into one super-packet (GRO) for a single write. Pure functions over bytes, so
// that they are tested without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelbo-engine/base/error.h"

namespace kelbo::wireguard::offload {

// struct virtio_net_hdr, in host byte order (a TUN device uses the host's order).
struct VirtioNetHdr {
  static constexpr uint8_t kFlagNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcpV4 = 1;
  static constexpr uint8_t kGsoUdp = 3;
  static constexpr uint8_t kGsoTcpV6 = 4;
  static constexpr uint8_t kGsoUdpL4 = 5;
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static constexpr size_t kSize = 10;
  void Encode(uint8_t out[kSize]) const;
  static VirtioNetHdr Decode(const uint8_t in[kSize]);
};

// The Internet checksum's running sum (not folded, not complemented).
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data);
// ChecksumAdd of `src` that also copies it to `dst` (src.size() bytes, not overlapping).
uint32_t ChecksumCopy(uint32_t sum, uint8_t* dst, std::span<const uint8_t> src);
uint16_t ChecksumFold(uint32_t sum);  // folded, not complemented
// Sum of the IPv4 or IPv6 pseudo-header for `proto` and `l4_len`.
uint32_t PseudoHeaderSum(std::span<const uint8_t> ip_packet, uint8_t proto, uint32_t l4_len);

// Fills in the checksum the kernel left partial (flag kFlagNeedsCsum): the one's
// complement of the sum from csum_start to the end, stored at csum_start + csum_offset.
base::Status CompleteChecksum(const VirtioNetHdr& hdr, std::span<uint8_t> pkt);

// A TCP super-packet read from the device with its virtio header.
class GsoSplitter {
 public:
  // Checks the packet and the header; an error for a packet that cannot be split.
  static base::Result<GsoSplitter> Make(const VirtioNetHdr& hdr, std::span<const uint8_t> pkt);
  int Segments() const { return segments_; }
  // The IP and TCP headers every segment starts with (their lengths and checksums differ).
  size_t HeaderLength() const { return hdr_len_; }
  // What Write(i, ...) writes.
  size_t SegmentLength(int i) const;
  // Writes segment `i` (complete, checksummed) into `out`; returns its length, or an error
  // when it does not fit.
  base::Result<size_t> Write(int i, std::span<uint8_t> out) const;

 private:
  std::span<const uint8_t> pkt_;
  bool v6_ = false;
  size_t ip_len_ = 0, hdr_len_ = 0;  // IP header, IP + TCP headers
  size_t mss_ = 0;
  int segments_ = 0;
};

// One write to the device: a virtio header and packets taken from the batch. `first` is the
// index of the packet whose headers lead; `more` are the indexes whose payloads follow.
struct CoalescedWrite {
  VirtioNetHdr hdr;
  size_t first = 0;
  std::vector<size_t> more;
  // The leading packet's IP and TCP headers with the super-packet's lengths and partial
  // checksum (empty when the packet goes out as it is).
  std::vector<uint8_t> headers;
  size_t payload_offset = 0;  // where the payload starts in each packet of the group
};

// Groups a batch of whole IP packets into writes: runs of in-order TCP segments of one flow
// (same addresses, ports, acknowledgement, window and options, only ACK/PSH flags, equal
// sizes but a shorter last one) become one TSO super-packet; everything else goes alone.
// Packet order within a flow is kept.
std::vector<CoalescedWrite> PlanWrites(std::span<const std::span<const uint8_t>> packets);

}  // namespace kelbo::wireguard::offload
