// The text configuration protocol: "key=value" lines. ParseSet checks a whole "set" text
// into a plan before the device applies any of it; FormatGet writes the "get" answer in the
// order standard peers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/wireguard/allowedips.h"
#include "kelbo-engine/wireguard/bind.h"
#include "kelbo-engine/wireguard/crypto.h"

namespace kelbo::wireguard {

struct PeerSet {
  Key public_key{};
  bool update_only = false;
  bool remove = false;
  std::optional<Key> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistent_keepalive;
  bool replace_allowed_ips = false;
  std::vector<Prefix> allowed_ips;
  ~PeerSet() {
    if (preshared_key) Wipe(*preshared_key);
  }
  PeerSet() = default;
  PeerSet(const PeerSet&) = default;
  PeerSet(PeerSet&&) = default;
  PeerSet& operator=(const PeerSet&) = default;
  PeerSet& operator=(PeerSet&&) = default;
};

struct SetPlan {
  std::optional<Key> private_key;  // all zero: remove the key
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerSet> peers;
  ~SetPlan() {
    if (private_key) Wipe(*private_key);
  }
  SetPlan() = default;
  SetPlan(SetPlan&&) = default;
  SetPlan& operator=(SetPlan&&) = default;
};

// Parses a "set" text. Errors carry IpcError{EINVAL} (EPROTO for an unknown key) and name the
// line, never a key's value.
base::Result<SetPlan> ParseSet(std::string_view text);

struct PeerStatus {
  Key public_key{};
  Key preshared_key{};
  std::string endpoint;  // empty: none known
  int64_t last_handshake_sec = 0;
  int64_t last_handshake_nsec = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint16_t persistent_keepalive = 0;
  std::vector<Prefix> allowed_ips;
};

struct DeviceStatus {
  std::optional<Key> private_key;
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<PeerStatus> peers;
};

std::string FormatGet(const DeviceStatus& st);

std::optional<Key> ParseKeyHex(std::string_view hex);
std::string KeyHex(const Key& k);

}  // namespace kelbo::wireguard
