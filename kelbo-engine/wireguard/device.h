// Our user-space WireGuard device: one interface with its peers, on a TUN device and a UDP
// bind, configured through the standard text configuration protocol.
//
// What the engine's tunnel layer relies on:
//  - Create() on a Tun and a Bind, with a Logger whose verbose lines it may drop.
//  - DisableSomeRoamingForBrokenMobileSemantics(): once called, an authenticated packet
//    from a new source address does not move the peer's endpoint; only a configured
//    "endpoint=" does.
//  - IpcSet(text): lines "key=value\n". The engine writes private_key, fwmark,
//    replace_peers, public_key, update_only, endpoint, allowed_ip and
//    persistent_keepalive_interval; listen_port, preshared_key, remove,
//    replace_allowed_ips and protocol_version are understood too. The whole text is parsed
//    and checked before anything is applied: a malformed line fails the call with an error
//    naming the line, and the device is left exactly as it was.
//  - Setting persistent_keepalive_interval (non-zero) on a device that is up sends a
//    keepalive at once, which starts a handshake when there is no session yet.
//  - IpcGet() answers the standard "get" text: the interface lines, then per peer
//    public_key, preshared_key, protocol_version, endpoint (when known),
//    last_handshake_time_sec, last_handshake_time_nsec, tx_bytes, rx_bytes,
//    persistent_keepalive_interval and its allowed_ip lines. last_handshake_time_sec is 0
//    until the first handshake.
//  - IpcSet and IpcGet may be called from any thread at any time, also while traffic flows.
//  - Up()/Down(); BindUpdate() reopens the UDP sockets (same port when possible, the mark
//    re-applied); SendKeepalivesToPeersWithCurrentKeypair() sends a keepalive to every
//    peer that has a current session.
//  - Close() closes the bind and the TUN device. When the TUN device fails for good (a read
//    error other than "too many segments", e.g. the interface was deleted) the device closes
//    itself; Wait()/WaitFor() return once the device is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/wireguard/bind.h"
#include "kelbo-engine/wireguard/timers.h"
#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wireguard {

// The device's own logger: either function may be empty (the line is dropped).
struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

struct DeviceOptions {
  TimerConfig timers;
  int crypto_workers = 0;  // 0: one per CPU, at most 8
  // For tests: treat every handshake as arriving under load (cookies required).
  bool always_under_load = false;
};

// Detail of a refused IpcSet/IpcGet: the configuration protocol's errno value.
struct IpcError {
  int errno_value = 0;  // EINVAL for a malformed text, EPROTO, EIO ...
};

// Traffic the device dropped, by reason (every counter only grows).
struct DropCounters {
  uint64_t too_short = 0;          // shorter than its message type allows
  uint64_t unknown_type = 0;       // not one of the four message types, or a bad length
  uint64_t bad_mac = 0;            // handshake message with a wrong MAC1 (or MAC2 under load)
  uint64_t handshake_failed = 0;   // handshake that did not authenticate or was replayed
  uint64_t unknown_receiver = 0;   // data for an index we do not know
  uint64_t decrypt_failed = 0;     // data that did not authenticate
  uint64_t replayed = 0;           // data counter seen before or too old
  uint64_t disallowed_source = 0;  // inner source address not allowed for the peer
  uint64_t no_peer = 0;            // TUN packet no peer is allowed for
  uint64_t oversized = 0;          // TUN packet larger than a buffer
};

class Device {
 public:
  static base::Result<std::unique_ptr<Device>> Create(std::shared_ptr<Tun> tun,
                                                      std::shared_ptr<Bind> bind, Logger log,
                                                      DeviceOptions opts = {});
  ~Device();  // closes
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  base::Status IpcSet(std::string_view text);
  base::Result<std::string> IpcGet();

  base::Status Up();
  base::Status Down();
  void Close();
  bool IsClosed() const;
  void Wait();
  // True when the device closed within `d`.
  bool WaitFor(std::chrono::nanoseconds d);

  base::Status BindUpdate();
  void SendKeepalivesToPeersWithCurrentKeypair();
  void DisableSomeRoamingForBrokenMobileSemantics();

  DropCounters Drops() const;

  struct Impl;

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbo::wireguard
