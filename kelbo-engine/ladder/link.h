// The engine's view of an open TLS bridge, and the configuration it is opened with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"

namespace kelbo::ladder {

// Called on every socket the engine dials, before it connects: the daemon marks it so that
// the connection bypasses the tunnel. `network` is "tcp4" or "tcp6", `address` the numeric
// address and port being dialled.
using ControlFunc =
    std::function<base::Status(const std::string& network, const std::string& address, int fd)>;

struct BridgeConfig {
  std::string Address;    // node's TLS address: host ":" port (IPv6 hosts in brackets)
  std::string PinSHA256;  // SHA-256 of the node's leaf certificate, hex, either case
  std::string Token;      // bearer token of the access grant's TLS part
  std::chrono::nanoseconds Timeout{0};  // one connection attempt; 0 means kDefaultBridgeTimeout
  ControlFunc Control;                  // may be empty
};

inline constexpr std::chrono::seconds kDefaultBridgeTimeout{8};

// A failed connection attempt; found on a base::Error with err.As<StageError>().
struct StageError {
  std::string Stage;  // "tcp", "pin", "tls" or "upgrade"
  std::string Detail;
  std::string Text() const { return "tls path: " + Stage + ": " + Detail; }
};
base::Error MakeStageError(std::string stage, std::string detail);

// The text of the error that every operation on a closed bridge or link reports.
inline constexpr const char* kClosedConnection = "use of closed network connection";

// A one-shot signal that can be waited on or polled (Fd) beside other descriptors.
class Signal {
 public:
  Signal();
  void Close() const;
  bool Closed() const;
  void Wait() const;
  // True when the signal closed, false when `ctx` ended first.
  bool WaitFor(const base::Context& ctx) const;
  // Readable once the signal is closed; owned by the signal.
  int Fd() const;
  // A context cancelled when the signal closes: blocking I/O tied to the signal waits on it.
  const base::Context& AsContext() const { return ctx_; }

 private:
  base::Context ctx_;
};

// An open TLS bridge as the session holds it. Every operation may be called from any thread.
class Link {
 public:
  virtual ~Link() = default;

  // Closes the bridge once; later calls do nothing.
  virtual void Close() = 0;
  // The current connection's failure signal; a new one after each Reconnect.
  virtual Signal Done() const = 0;
  // Why the current connection failed, once Done is closed; nullopt before.
  virtual std::optional<base::Error> Err() const = 0;
  // "127.0.0.1:" and the local UDP port: the endpoint the WireGuard device sends to.
  virtual std::string LocalAddr() const = 0;
  // Opens a new connection with the current configuration in place of the old one.
  virtual base::Status Reconnect(const base::Context& ctx) = 0;
  // The configuration for the next Reconnect; the live connection is not touched.
  virtual void UpdateConfig(BridgeConfig cfg) = 0;

  // Only WireGuard devices whose bind has one of these local UDP ports may use the bridge:
  // datagrams from any other local sender are dropped, so another process on the machine
  // cannot take the tunnel's downlink by sending first.
  virtual void AllowLocalPort(uint16_t port) = 0;
  virtual void DisallowLocalPort(uint16_t port) = 0;

  // "local→node=N node→local=N local_read_errors=N".
  virtual std::string Stats() const = 0;
};

}  // namespace kelbo::ladder
