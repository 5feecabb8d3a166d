// TCP dialling and the pinned TLS 1.3 client connection under the bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/unique_fd.h"
#include "kelbo-engine/ladder/link.h"
#include "kelbo-engine/ladder/ws_frame.h"

typedef struct ssl_st SSL;

namespace kelbo::ladder {

using base::UniqueFd;

// Waits until `fd` has one of `events` or the context ends (its error then).
base::Status WaitFd(const base::Context& ctx, int fd, short events);

// Splits "host:port" ("[v6]:port" for IPv6); the port must be 1..65535.
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address);

// Connects a non-blocking TCP socket to `address`, calling `control` on it first. Errors read
// "dial tcp <address>: ...".
base::Result<UniqueFd> DialTcp(const base::Context& ctx, const std::string& address,
                               const ControlFunc& control);

// Marks an error that is a refused certificate pin, not a TLS failure.
struct PinMismatch {};

// A TLS 1.3 client connection trusted only by the SHA-256 of the node's leaf certificate.
// One reader and one writer may use it at the same time from two threads.
class TlsConn final : public ByteSource {
 public:
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Handshake over a connected socket: TLS 1.3 only, ALPN "http/1.1", no server name, no
  // chain check. A refused pin is an error carrying PinMismatch with the refusal's text.
  static base::Result<std::unique_ptr<TlsConn>> Handshake(const base::Context& ctx, UniqueFd fd,
                                                          const std::string& pin);

  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  // Writes all of `data` or fails.
  base::Status Write(const base::Context& ctx, std::span<const uint8_t> data);
  // Ends the connection: readers and writers in other threads fail promptly.
  void Shutdown();

 private:
  TlsConn(UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}

  UniqueFd fd_;
  // Leaf lock: held only for single non-blocking calls into the TLS state, never while waiting.
  std::mutex ssl_mu_;
  SSL* ssl_;
  bool shut_ = false;  // guarded by ssl_mu_
};

}  // namespace kelbo::ladder
