// The daemon's socket as the application speaks it: one connection per call (one line out,
// one line back), and one long-lived connection for the state subscription. Everything runs on
// the application's main loop; time-outs run on the application's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"
#include "kelbo/tunnel_client/src/service_transport.h"

namespace kelbo::tunnel_client {

class UnixSocketTransport {
 public:
  static constexpr toolkit::Duration kConnectTimeout = std::chrono::seconds(5);
  // No reply of the protocol comes near this (the largest, a 2 MiB log tail, is at most six
  // times as long escaped); a longer line is a broken or hostile daemon.
  static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

  explicit UnixSocketTransport(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  struct Call {
    // The first line the daemon sends back (valid UTF-8, without its newline). Fails with
    // ServiceUnreachable when the daemon cannot be reached, closes without a line or says
    // nothing within the time-out, and with Vpn2FormatError for a line that is not UTF-8 or
    // passes kMaxLineBytes.
    toolkit::Future<std::string> reply;
    // Completes once the line has been written, or once the call has ended without writing
    // it. Never fails.
    toolkit::Future<void> sent;
  };

  // Sends `line` (a newline is added) on a new connection and waits at most `timeout` for the
  // first line back; the connection is closed when the call ends, whatever the outcome.
  Call start(std::string line, toolkit::Duration timeout) const;
  toolkit::Future<std::string> call(std::string line, toolkit::Duration timeout) const {
    return start(std::move(line), timeout).reply;
  }

  // Opens the subscription connection, sends {"cmd":"subscribe"} and hands every line the
  // daemon pushes to `onLine`, in order. Lines that are not UTF-8 or pass kMaxLineBytes are
  // skipped. A failure to open gives `onError` (ServiceUnreachable) and then `onDone`; a
  // broken connection gives `onError` and `onDone`; the daemon closing it gives `onDone`.
  // Cancelling the returned subscription (or destroying it) closes the connection at once,
  // and no callback runs after that.
  [[nodiscard]] toolkit::StreamSubscription subscribe(
      std::function<void(const std::string&)> onLine,
      std::function<void(std::exception_ptr)> onError, std::function<void()> onDone) const;

 private:
  std::string path_;
};

}  // namespace kelbo::tunnel_client
