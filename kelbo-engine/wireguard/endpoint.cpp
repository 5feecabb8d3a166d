/*
 * Converts WireGuard peer addresses between text, socket structures and compact bytes. Parse and
 * FromSockaddr fill dst_, whose v4, v6 and ss views share storage, and the address family stored
 * there tells the formatting, export and comparison methods which view to read. Ports stay in
 * network byte order inside dst_ and are swapped only for numeric or text use. The source address
 * set by SetSrc4 or SetSrc6 is kept apart and plays no part in comparing destinations.
 */
#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>
#include <string>

#include "kelbo-engine/wireguard/bind.h"

namespace kelbo::wireguard {

base::Result<Endpoint> Endpoint::Parse(std::string_view text) {
  const auto bad = [&](const char* why) {
    return base::Fail(std::string("invalid endpoint \"") + std::string(text) + "\": " + why);
  };
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:51820" the bracket closes at index 4, so the host is the 3 characters from index
    // 1 and the port text starts at index 6.
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad("expected [address]:port");
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:80" into host "::1", whose leftover colons expose an
    // unbracketed IPv6 address.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return bad("IPv6 addresses need brackets");
  }
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end pointer must be checked to refuse "80x".
  // 65536 parses as a number but fails the range test, while port 0 passes.
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
      port > 65535)
    return bad("invalid port");

  Endpoint ep;
  // inet_pton takes numeric addresses only, so host names are never looked up. An IPv4 address in
  // brackets also ends here.
  if (inet_pton(AF_INET, host.c_str(), &ep.dst_.v4.sin_addr) == 1) {
    ep.dst_.v4.sin_family = AF_INET;
    ep.dst_.v4.sin_port = htons(static_cast<uint16_t>(port));
    return ep;
  }
  std::string zone;
  // inet_pton does not understand zones, so "fe80::1%eth0" is cut into "fe80::1" and "eth0" first.
  if (const size_t pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  if (inet_pton(AF_INET6, host.c_str(), &ep.dst_.v6.sin6_addr) == 1) {
    ep.dst_.v6.sin6_family = AF_INET6;
    ep.dst_.v6.sin6_port = htons(static_cast<uint16_t>(port));
    if (!zone.empty()) {
      // An interface name wins over a number: "%3" becomes index 3 only when no interface is
      // called "3". Names are resolved now, in the calling thread's network namespace.
      unsigned idx = if_nametoindex(zone.c_str());
      if (idx == 0) {
        auto [p2, ec2] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
        if (ec2 != std::errc() || p2 != zone.data() + zone.size()) return bad("unknown zone");
      }
      ep.dst_.v6.sin6_scope_id = idx;
    }
    return ep;
  }
  return bad("not a numeric IP address");
}

// Copies only when len covers the whole structure for its family. Another family or a short length
// returns a default Endpoint rather than an error.
Endpoint Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint ep;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&ep.dst_.v4, sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&ep.dst_.v6, sa, sizeof(sockaddr_in6));
    // A v4-mapped sender on a dual socket is the IPv4 peer it really is.
    if (IN6_IS_ADDR_V4MAPPED(&ep.dst_.v6.sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = ep.dst_.v6.sin6_port;
      std::memcpy(&v4.sin_addr, &ep.dst_.v6.sin6_addr.s6_addr[12], 4);
      ep.dst_ = {};
      ep.dst_.v4 = v4;
    }
  }
  return ep;
}

socklen_t Endpoint::DstSockaddrLen() const {
  return IsV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t Endpoint::Port() const { return ntohs(IsV6() ? dst_.v6.sin6_port : dst_.v4.sin_port); }

std::string Endpoint::DstToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (dst_.ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &dst_.v4.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(Port());
  }
  if (dst_.ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &dst_.v6.sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (dst_.v6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += "%";
      // The interface may be gone by now; the decimal index used instead is still a zone that
      // Parse accepts.
      host += if_indextoname(dst_.v6.sin6_scope_id, name) ? std::string(name)
                                                          : std::to_string(dst_.v6.sin6_scope_id);
    }
    return "[" + host + "]:" + std::to_string(Port());
  }
  return "";
}

size_t Endpoint::DstToBytes(std::array<uint8_t, 18>& out) const {
  size_t n = 0;
  uint16_t port_be = 0;
  if (dst_.ss.ss_family == AF_INET) {
    std::memcpy(out.data(), &dst_.v4.sin_addr, 4);
    n = 4;
    port_be = dst_.v4.sin_port;
  } else if (dst_.ss.ss_family == AF_INET6) {
    std::memcpy(out.data(), &dst_.v6.sin6_addr, 16);
    n = 16;
    port_be = dst_.v6.sin6_port;
  } else {
    return 0;
  }
  std::memcpy(out.data() + n, &port_be, 2);
  return n + 2;
}

// src_family_ says which of src4_ and src6_ is current; the other keeps its old value, so check
// the family before reading either.
void Endpoint::SetSrc4(in_addr addr, int ifindex) {
  src_family_ = AF_INET;
  src4_ = addr;
  src_ifindex_ = ifindex;
}

void Endpoint::SetSrc6(in6_addr addr, int ifindex) {
  src_family_ = AF_INET6;
  src6_ = addr;
  src_ifindex_ = ifindex;
}

bool Endpoint::SameDst(const Endpoint& o) const {
  if (dst_.ss.ss_family != o.dst_.ss.ss_family) return false;
  if (dst_.ss.ss_family == AF_INET)
    return dst_.v4.sin_port == o.dst_.v4.sin_port &&
           dst_.v4.sin_addr.s_addr == o.dst_.v4.sin_addr.s_addr;
  if (dst_.ss.ss_family == AF_INET6)
    return dst_.v6.sin6_port == o.dst_.v6.sin6_port &&
           std::memcmp(&dst_.v6.sin6_addr, &o.dst_.v6.sin6_addr, 16) == 0 &&
           dst_.v6.sin6_scope_id == o.dst_.v6.sin6_scope_id;
  // Two endpoints with no IPv4 or IPv6 destination count as equal.
  return true;
}

}  // namespace kelbo::wireguard
