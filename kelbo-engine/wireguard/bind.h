// The UDP side of the device. A Bind owns the sockets; the device pulls batches of datagrams
// through the receive functions that Open() returns (one per socket family) and pushes
// batches to one endpoint through Send().
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/error.h"

namespace kelbo::wireguard {

// A peer's UDP address, plus the local source the last packet from it arrived on, so that
// replies leave from the address the peer talks to ("sticky source"). A plain value: copying
// one per packet allocates nothing.
class Endpoint {
 public:
  Endpoint() = default;
  // Parses "a.b.c.d:port" or "[v6]:port" (numeric addresses only). A zone ("%eth0") is
  // accepted for link-local addresses.
  static base::Result<Endpoint> Parse(std::string_view text);
  static Endpoint FromSockaddr(const sockaddr* sa, socklen_t len);

  bool Valid() const { return dst_.ss.ss_family == AF_INET || dst_.ss.ss_family == AF_INET6; }
  bool IsV6() const { return dst_.ss.ss_family == AF_INET6; }
  const sockaddr* DstSockaddr() const { return &dst_.sa; }
  socklen_t DstSockaddrLen() const;
  uint16_t Port() const;

  // "203.0.113.5:51820" or "[2001:db8::1]:51820", the form the configuration get shows.
  std::string DstToString() const;
  // Address bytes followed by the port, big-endian: what cookies are bound to.
  size_t DstToBytes(std::array<uint8_t, 18>& out) const;

  // The local address the last packet arrived on (set by a bind); cleared when it no longer
  // works, so the kernel picks a source again.
  void SetSrc4(in_addr addr, int ifindex);
  void SetSrc6(in6_addr addr, int ifindex);
  void ClearSrc() { src_family_ = 0; }
  int SrcFamily() const { return src_family_; }
  const in_addr& Src4() const { return src4_; }
  const in6_addr& Src6() const { return src6_; }
  int SrcIfindex() const { return src_ifindex_; }

  // Same destination (the source does not count).
  bool SameDst(const Endpoint& o) const;

 private:
  union {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
    sockaddr_storage ss;
  } dst_{};
  int src_family_ = 0;
  in_addr src4_{};
  in6_addr src6_{};
  int src_ifindex_ = 0;
};

// Fills up to packets.size() datagrams: packet i into packets[i] (its length into sizes[i],
// its sender into eps[i]). Returns the count (>= 1), or an error once the bind is closed.
// sizes and eps are at least as long as packets.
using ReceiveFunc = std::function<base::Result<int>(
    std::span<std::span<uint8_t>> packets, std::span<size_t> sizes, std::span<Endpoint> eps)>;

// Detail of the errors a closed bind answers.
struct BindClosedError {};
inline base::Error BindClosed() { return base::Error::With(BindClosedError{}, "bind closed"); }

class Bind {
 public:
  virtual ~Bind() = default;

  struct Opened {
    std::vector<ReceiveFunc> receivers;
    uint16_t port = 0;  // the port actually bound (the one asked for, or the kernel's pick)
  };
  // Opens the sockets on `port` (0: any). Fails when already open.
  virtual base::Result<Opened> Open(uint16_t port) = 0;
  // Closes the sockets; blocked receive functions return BindClosed(). Idempotent.
  virtual base::Status Close() = 0;
  // Sets the firewall mark on every socket, now and on later Opens (0: none).
  virtual base::Status SetMark(uint32_t mark) = 0;
  // Sends each buffer as one datagram to `ep`. Bufs are read only.
  virtual base::Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  virtual base::Result<Endpoint> ParseEndpoint(std::string_view text) {
    return Endpoint::Parse(text);
  }
  // How many datagrams one receive function may return, and Send may take, at most.
  virtual int BatchSize() const = 0;
};

}  // namespace kelbo::wireguard
