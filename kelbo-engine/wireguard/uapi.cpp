/*
 * Translates between the line-based key=value configuration text and the device's structures.
 * ParseSet turns a request into a SetPlan and touches no device, so a bad line yields an error and
 * no partly applied change. FormatGet goes the other way, writing a DeviceStatus as text with the
 * interface's keys first and then one group per peer. Both rely on the key and prefix converters
 * here, and parse failures carry an errno value beside their message.
 */
#include "kelbo-engine/wireguard/uapi.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "kelbo-engine/wireguard/device.h"

namespace kelbo::wireguard {
namespace {

// The number travels as the error's detail, so a caller can get at it without parsing the text.
// ParseSet uses EINVAL for a malformed line or value and EPROTO for a key it does not know in that
// place.
base::Error IpcFail(int errno_value, std::string text) {
  return base::Error::With(IpcError{errno_value}, std::move(text));
}

// Accepts plain decimal digits only: an empty string, a sign, a 0x prefix or trailing characters
// all fail, as does a value above max. With max 65535, "65535" passes and "65536" does not. On
// failure `out` keeps its old value.
template <class T>
bool ParseUnsigned(std::string_view s, T max, T& out) {
  uint64_t v = 0;
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > static_cast<uint64_t>(max)) return false;
  out = static_cast<T>(v);
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Key> ParseKeyHex(std::string_view hex) {
  // The exact length check keeps both indexes below in bounds.
  if (hex.size() != 2 * kKeySize) return std::nullopt;
  Key k;
  for (size_t i = 0; i < kKeySize; ++i) {
    const int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The digits decoded so far may be part of a secret, so they are cleared before giving up.
      Wipe(k);
      return std::nullopt;
    }
    // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::string KeyHex(const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(2 * kKeySize, '0');
  for (size_t i = 0; i < kKeySize; ++i) {
    s[2 * i] = kDigits[k[i] >> 4];
    s[2 * i + 1] = kDigits[k[i] & 15];
  }
  return s;
}

base::Result<Prefix> Prefix::Parse(const std::string& text) {
  Prefix p;
  std::string addr = text;
  // -1 marks a text without a slash, which becomes a single-host prefix: 32 bits for IPv4, 128 for
  // IPv6. The family is not known yet, so 128 is the first limit and IPv4 checks its own
  // afterwards.
  int bits = -1;
  if (const size_t slash = text.find('/'); slash != std::string::npos) {
    addr = text.substr(0, slash);
    const std::string_view b = std::string_view(text).substr(slash + 1);
    if (!ParseUnsigned<int>(b, 128, bits)) return base::Fail("invalid prefix length");
  }
  if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) == 1) {
    p.family = 4;
    if (bits < 0) bits = 32;
    if (bits > 32) return base::Fail("invalid prefix length");
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) == 1) {
    p.family = 6;
    if (bits < 0) bits = 128;
  } else {
    return base::Fail("invalid IP address");
  }
  p.bits = bits;
  const int width = p.family == 4 ? 4 : 16;
  for (int i = 0; i < width; ++i) {
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    p.addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return p;
}

std::string Prefix::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

base::Result<SetPlan> ParseSet(std::string_view text) {
  SetPlan plan;
  // Null until the first public_key line, then the peer that the following lines describe. It also
  // selects the set of valid keys, so an interface key such as listen_port after a peer has begun
  // is an unknown peer key.
  PeerSet* peer = nullptr;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed; it just leaves nothing behind it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    // A blank line ends the operation, as on the configuration socket.
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return std::unexpected(
          IpcFail(EINVAL, "uapi: line " + std::to_string(line_no) + ": expected key=value"));
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    // Names the line and the key but not the value, so a mistyped private key is not copied into
    // the message.
    const std::string where =
        "uapi: line " + std::to_string(line_no) + " (" + std::string(key) + "): ";
    const auto invalid = [&](const std::string& why) {
      return std::unexpected(IpcFail(EINVAL, where + why));
    };

    if (key == "public_key") {
      auto k = ParseKeyHex(value);
      if (!k) return invalid("invalid key");
      // Each public_key line appends an entry, even for a key seen before; merging repeats is left
      // to whoever applies the plan. Reassigning the pointer here also means it never refers to an
      // element from before the container grew.
      peer = &plan.peers.emplace_back();
      peer->public_key = *k;
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        auto k = ParseKeyHex(value);
        if (!k) return invalid("invalid key");
        plan.private_key = *k;
        // Clears only the temporary; the plan still holds the key for the caller.
        Wipe(*k);
      } else if (key == "listen_port") {
        uint16_t port = 0;
        if (!ParseUnsigned<uint16_t>(value, 65535, port)) return invalid("invalid port");
        plan.listen_port = port;
      } else if (key == "fwmark") {
        uint32_t mark = 0;
        // An empty value counts as mark 0.
        if (!value.empty() && !ParseUnsigned<uint32_t>(value, 0xffffffffu, mark))
          return invalid("invalid mark");
        plan.fwmark = mark;
      } else if (key == "replace_peers") {
        // These flags can only be switched on; leaving the line out is how a request says no.
        if (value != "true") return invalid("expected true");
        plan.replace_peers = true;
      } else {
        return std::unexpected(IpcFail(EPROTO, where + "unknown interface key"));
      }
      continue;
    }
    if (key == "update_only") {
      if (value != "true") return invalid("expected true");
      peer->update_only = true;
    } else if (key == "remove") {
      if (value != "true") return invalid("expected true");
      peer->remove = true;
    } else if (key == "preshared_key") {
      auto k = ParseKeyHex(value);
      if (!k) return invalid("invalid key");
      peer->preshared_key = *k;
      Wipe(*k);
    } else if (key == "endpoint") {
      auto ep = Endpoint::Parse(value);
      if (!ep) return invalid(ep.error().message());
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs = 0;
      if (!ParseUnsigned<uint16_t>(value, 65535, secs)) return invalid("invalid interval");
      peer->persistent_keepalive = secs;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return invalid("expected true");
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      auto p = Prefix::Parse(std::string(value));
      if (!p) return invalid(p.error().message());
      // Prefixes add up in the order given, whereas a repeated single-valued key overwrites the
      // earlier one.
      peer->allowed_ips.push_back(*p);
    } else if (key == "protocol_version") {
      // Checked but not stored, since 1 is the only version accepted.
      if (value != "1") return invalid("unsupported protocol version");
    } else {
      return std::unexpected(IpcFail(EPROTO, where + "unknown peer key"));
    }
  }
  return plan;
}

// The result contains the private and preshared keys in readable hex, so handle it as a secret. No
// closing blank line is added.
std::string FormatGet(const DeviceStatus& st) {
  std::string out;
  // Only a size estimate, 1024 bytes for two peers; a long allowed_ip list makes the string grow
  // further.
  out.reserve(256 + 384 * st.peers.size());
  const auto line = [&](std::string_view k, const std::string& v) {
    out.append(k).append("=").append(v).append("\n");
  };
  if (st.private_key) line("private_key", KeyHex(*st.private_key));
  if (st.listen_port != 0) line("listen_port", std::to_string(st.listen_port));
  if (st.fwmark != 0) line("fwmark", std::to_string(st.fwmark));
  for (const PeerStatus& p : st.peers) {
    // Must lead the peer's group, because the key marks where one peer ends and the next begins.
    line("public_key", KeyHex(p.public_key));
    line("preshared_key", KeyHex(p.preshared_key));
    line("protocol_version", "1");
    if (!p.endpoint.empty()) line("endpoint", p.endpoint);
    line("last_handshake_time_sec", std::to_string(p.last_handshake_sec));
    line("last_handshake_time_nsec", std::to_string(p.last_handshake_nsec));
    line("tx_bytes", std::to_string(p.tx_bytes));
    line("rx_bytes", std::to_string(p.rx_bytes));
    line("persistent_keepalive_interval", std::to_string(p.persistent_keepalive));
    for (const Prefix& a : p.allowed_ips) line("allowed_ip", a.ToString());
  }
  return out;
}

}  // namespace kelbo::wireguard
