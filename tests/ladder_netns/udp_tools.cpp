/*
 * Runs two UDP helpers for tests, each on its own background thread that polls with a short
 * time-out so that it notices a stop flag. Start parses the addresses, enters the namespace just
 * long enough to bind a socket there, then starts the thread. SilentPort adds a record for each
 * datagram it receives to a list under a mutex, and readers take a copy. SlowRelay sends requests
 * on at once through a socket per client and queues the answers until they are due; once its
 * thread runs, only that thread touches the maps and the queue until the destructor has joined it.
 */
#include "tests/ladder_netns/udp_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

namespace kelbo::ladder_testing {

namespace {

// The UDP length field has 16 bits, so a buffer of this size cuts no datagram short.
constexpr size_t kMaxDatagram = 65535;
constexpr int kPollMs = 20;

base::Result<sockaddr_in> Parse(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton takes dotted IPv4 text only; a host name yields 0 and ends up as an error here.
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
    return base::Fail("bad address " + addr);
  return sa;
}

base::Result<sockaddr_in> ParseHostPort(const std::string& hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return base::Fail("bad address " + hp);
  return Parse(hp.substr(0, colon), static_cast<uint16_t>(std::stoi(hp.substr(colon + 1))));
}

// A UDP socket bound to `sa` (port 0: any), made in the calling thread's namespace.
base::Result<int> BoundSocket(const sockaddr_in& sa) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return base::Fail("bind: " + e);
  }
  return fd;
}

}  // namespace

// ---- SilentPort ----

base::Result<std::unique_ptr<SilentPort>> SilentPort::Start(const netns_testing::Netns& ns,
                                                            const std::string& addr,
                                                            uint16_t port) {
  auto sa = Parse(addr, port);
  if (!sa) return std::unexpected(sa.error());
  std::unique_ptr<SilentPort> p(new SilentPort());
  {
    // A socket stays in the namespace where it was made, so the loop thread can use it later
    // without entering the namespace itself.
    netns_testing::ScopedNetns in(ns);
    if (!in.ok()) return base::Fail("cannot enter " + ns.name());
    auto fd = BoundSocket(*sa);
    if (!fd) return std::unexpected(fd.error());
    p->fd_ = *fd;
  }
  p->thread_ = std::thread([raw = p.get()] { raw->Loop(); });
  return p;
}

SilentPort::~SilentPort() {
  // The order matters: the thread must have ended before the descriptor is closed, or the loop
  // could poll a number that is already reused. The join waits for about one poll time-out at
  // most.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void SilentPort::Loop() {
  std::vector<uint8_t> buf(kMaxDatagram);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    std::lock_guard lk(mu_);
    // An empty datagram is recorded too; its first byte is set to 0 because buf[0] would still
    // hold a byte of an earlier one.
    arrivals_.push_back(Arrival{Clock::now(), ntohs(from.sin_port), static_cast<size_t>(n),
                                n > 0 ? buf[0] : uint8_t{0}});
  }
}

std::vector<Arrival> SilentPort::Arrivals() const {
  std::lock_guard lk(mu_);
  return arrivals_;
}

// ---- SlowRelay ----

struct SlowRelay::Impl {
  struct Pending {
    Clock::time_point due;
    sockaddr_in to;
    std::vector<uint8_t> data;
  };

  int front = -1;
  sockaddr_in upstream{};
  std::chrono::milliseconds delay{0};
  std::map<std::pair<uint32_t, uint16_t>, int> per_client;  // client -> upstream socket
  std::map<int, sockaddr_in> client_of;                     // upstream socket -> client
  std::deque<Pending> pending;                              // in due order (one delay)
  std::atomic<bool> stop{false};
  std::thread thread;

  ~Impl() {
    // The thread is joined first because it reads and extends client_of. Answers still queued are
    // dropped, not sent.
    stop = true;
    if (thread.joinable()) thread.join();
    for (auto& [fd, _] : client_of) ::close(fd);
    if (front >= 0) ::close(front);
  }

  int UpstreamFor(const sockaddr_in& client) {
    auto key = std::make_pair(client.sin_addr.s_addr, client.sin_port);
    if (auto it = per_client.find(key); it != per_client.end()) return it->second;
    // Port 0 lets the kernel pick a separate source port per client. The loopback source means
    // that the upstream has to be reachable over loopback in this namespace.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto fd = BoundSocket(any);
    if (!fd) return -1;
    per_client[key] = *fd;
    client_of[*fd] = client;
    return *fd;
  }

  void Loop() {
    std::vector<uint8_t> buf(kMaxDatagram);
    while (!stop) {
      // Built anew each round, since the last round may have added clients. Looping over this copy
      // also keeps UpstreamFor free to change client_of meanwhile; a new socket is first polled in
      // the next round.
      std::vector<pollfd> fds{{front, POLLIN, 0}};
      for (auto& [fd, _] : client_of) fds.push_back({fd, POLLIN, 0});
      int wait = kPollMs;
      if (!pending.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due -
                                                                          Clock::now());
        // An answer 300 ms away gives a wait of 20, one 7 ms away gives 7, and one 5 ms overdue
        // gives 0. The lower bound matters because poll takes a negative time-out as "wait
        // forever".
        wait = std::clamp(static_cast<int>(left.count()), 0, kPollMs);
      }
      ::poll(fds.data(), fds.size(), wait);
      for (const auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        if (p.fd == front) {
          int up = UpstreamFor(from);
          if (up >= 0) {
            ::sendto(up, buf.data(), static_cast<size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&upstream), sizeof upstream);
          }
        } else {
          pending.push_back(
              Pending{Clock::now() + delay, client_of[p.fd], {buf.begin(), buf.begin() + n}});
        }
      }
      while (!pending.empty() && pending.front().due <= Clock::now()) {
        // Answers leave through the front socket, so the client sees them come from the address it
        // wrote to. The entry is popped only after the send, as d refers into the queue.
        auto& d = pending.front();
        ::sendto(front, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&d.to),
                 sizeof d.to);
        pending.pop_front();
      }
    }
  }
};

SlowRelay::SlowRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
SlowRelay::~SlowRelay() = default;

base::Result<std::unique_ptr<SlowRelay>> SlowRelay::Start(const netns_testing::Netns& ns,
                                                          const std::string& addr, uint16_t port,
                                                          const std::string& upstream,
                                                          std::chrono::milliseconds delay) {
  auto sa = Parse(addr, port);
  if (!sa) return std::unexpected(sa.error());
  auto up = ParseHostPort(upstream);
  if (!up) return std::unexpected(up.error());
  auto impl = std::make_unique<Impl>();
  impl->upstream = *up;
  impl->delay = delay;
  {
    netns_testing::ScopedNetns in(ns);
    if (!in.ok()) return base::Fail("cannot enter " + ns.name());
    auto fd = BoundSocket(*sa);
    if (!fd) return std::unexpected(fd.error());
    impl->front = *fd;
    // The thread makes the upstream sockets: it must live in the node's namespace.
    impl->thread = std::thread([raw = impl.get()] { raw->Loop(); });
  }
  return std::unique_ptr<SlowRelay>(new SlowRelay(std::move(impl)));
}

}  // namespace kelbo::ladder_testing
