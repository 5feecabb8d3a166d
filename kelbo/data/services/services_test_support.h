// Doubles shared by the tunnel services' tests: a scripted interface list and TCP listeners on
// loopback that count the connections made to them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelbo/data/services/network_kinds.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app::testing {

// The interface-list facility, scripted by the test.
class ScriptedKinds : public NetworkKindsSource {
 public:
  toolkit::Future<std::vector<NetworkKind>> current() override {
    ++reads;
    if (failure) {
      return toolkit::Future<std::vector<NetworkKind>>::fromError(
          std::make_exception_ptr(std::runtime_error(*failure)));
    }
    return toolkit::Future<std::vector<NetworkKind>>::fromValue(kinds);
  }
  toolkit::Stream<std::vector<NetworkKind>> changes() override { return changes_.stream(); }

  // Sets the list and reports it as a change.
  void report(std::vector<NetworkKind> next) {
    kinds = next;
    changes_.add(std::move(next));
  }

  std::vector<NetworkKind> kinds{NetworkKind::ethernet};
  std::optional<std::string> failure;
  int reads = 0;

 private:
  toolkit::StreamController<std::vector<NetworkKind>> changes_{true};
};

// A TCP listener on 127.0.0.1 with a port of the kernel's choice. `backlog` 0 with one
// connection parked in it makes the next connect hang, as a host that drops SYNs does.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, backlog) != 0) {
      throw std::runtime_error("loopback listener failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() {
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections that have arrived since the last call.
  int takeConnections() {
    int n = 0;
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      accepted_.push_back(c);
      ++n;
    }
    return n;
  }
  // Leaves one connection in the queue without accepting it (fills a backlog of 0).
  void park() {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("park failed");
    }
    accepted_.push_back(c);
  }
  // Stops listening: connects are refused from now on.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace kelbo::app::testing
