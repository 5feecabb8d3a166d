#include "kelbo-engine/wireguard/bind_linux.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace kelbo::wireguard {
namespace {

constexpr int kBindBatchSize = 128;
constexpr int kSocketBuffer = 7 << 20;

base::Error Errno(const std::string& what, int err) {
  return base::Error("bind: " + what + ": " + std::strerror(err));
}

class LinuxBind final : public Bind {
 public:
  ~LinuxBind() override { Close(); }

  base::Result<Opened> Open(uint16_t port) override {
    std::unique_lock lk(mu_);
    if (open_) return base::Fail("bind: already open");
    // Both families on one port: when the kernel picks the port for IPv6, IPv4 takes the
    // same; when that one is taken on IPv4, pick again (a few times).
    for (int attempt = 0; attempt < 10; ++attempt) {
      int fd6 = -1, fd4 = -1;
      uint16_t actual = port;
      auto s6 = MakeSocket(AF_INET6, actual);
      if (s6) {
        fd6 = s6->first;
        actual = s6->second;
      } else if (errno_of_last_ != EAFNOSUPPORT && errno_of_last_ != EADDRNOTAVAIL) {
        return std::unexpected(s6.error());
      }
      auto s4 = MakeSocket(AF_INET, actual);
      if (!s4) {
        if (fd6 >= 0) ::close(fd6);
        if (port == 0 && errno_of_last_ == EADDRINUSE) continue;
        return std::unexpected(s4.error());
      }
      fd4 = s4->first;
      actual = s4->second;
      fd4_ = fd4;
      fd6_ = fd6;
      wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      open_ = true;
      Opened o;
      o.port = actual;
      const uint64_t gen = ++generation_;
      o.receivers.push_back(
          [this, gen](auto p, auto s, auto e) { return Receive(AF_INET, gen, p, s, e); });
      if (fd6_ >= 0)
        o.receivers.push_back(
            [this, gen](auto p, auto s, auto e) { return Receive(AF_INET6, gen, p, s, e); });
      return o;
    }
    return base::Fail("bind: no free port for both address families");
  }

  base::Status Close() override {
    std::unique_lock lk(mu_, std::defer_lock);
    if (wake_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    lk.lock();
    if (!open_) return {};
    open_ = false;
    for (int* fd : {&fd4_, &fd6_, &wake_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return {};
  }

  base::Status SetMark(uint32_t mark) override {
    std::shared_lock lk(mu_);
    mark_ = mark;
    for (int fd : {fd4_, fd6_}) {
      if (fd < 0) continue;
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
        return std::unexpected(Errno("SO_MARK", errno));
    }
    return {};
  }

  base::Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    std::shared_lock lk(mu_);
    if (!open_) return std::unexpected(BindClosed());
    const int fd = ep.IsV6() ? fd6_ : fd4_;
    if (fd < 0) return std::unexpected(Errno("send", EAFNOSUPPORT));
    size_t done = 0;
    mmsghdr msgs[kBindBatchSize];
    iovec iovs[kBindBatchSize];
    while (done < bufs.size()) {
      const size_t n = std::min<size_t>(bufs.size() - done, kBindBatchSize);
      for (size_t i = 0; i < n; ++i) {
        iovs[i].iov_base = const_cast<uint8_t*>(bufs[done + i].data());
        iovs[i].iov_len = bufs[done + i].size();
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(ep.DstSockaddr());
        msgs[i].msg_hdr.msg_namelen = ep.DstSockaddrLen();
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return std::unexpected(Errno("sendmmsg to " + ep.DstToString(), errno));
      }
      done += static_cast<size_t>(r);
    }
    return {};
  }

  int BatchSize() const override { return kBindBatchSize; }

 private:
  base::Result<std::pair<int, uint16_t>> MakeSocket(int family, uint16_t port) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      errno_of_last_ = errno;
      return std::unexpected(Errno("socket", errno));
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
    if (mark_ != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) < 0) {
      errno_of_last_ = errno;
      ::close(fd);
      return std::unexpected(Errno("SO_MARK", errno_of_last_));
    }
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = WildcardAddress(family, port, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      errno_of_last_ = errno;
      ::close(fd);
      return std::unexpected(Errno("bind port " + std::to_string(port), errno_of_last_));
    }
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
      errno_of_last_ = errno;
      ::close(fd);
      return std::unexpected(Errno("getsockname", errno_of_last_));
    }
    const uint16_t actual =
        ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return std::make_pair(fd, actual);
  }

  base::Result<int> Receive(int family, uint64_t gen, std::span<std::span<uint8_t>> packets,
                            std::span<size_t> sizes, std::span<Endpoint> eps) {
    const size_t n = std::min<size_t>(packets.size(), kBindBatchSize);
    mmsghdr msgs[kBindBatchSize];
    iovec iovs[kBindBatchSize];
    sockaddr_storage addrs[kBindBatchSize];
    for (;;) {
      std::shared_lock lk(mu_);
      if (!open_ || gen != generation_) return std::unexpected(BindClosed());
      const int fd = family == AF_INET6 ? fd6_ : fd4_;
      for (size_t i = 0; i < n; ++i) {
        iovs[i] = {packets[i].data(), packets[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), 0, nullptr);
      if (r > 0) {
        int out = 0;
        for (int i = 0; i < r; ++i) {
          // A datagram larger than the buffer is cut; it could never authenticate.
          if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          if (out != i) std::memcpy(packets[out].data(), packets[i].data(), msgs[i].msg_len);
          sizes[out] = msgs[i].msg_len;
          eps[out] = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]),
                                            msgs[i].msg_hdr.msg_namelen);
          ++out;
        }
        if (out > 0) return out;
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR)
        return std::unexpected(Errno("recvmmsg", errno));
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      lk.unlock();
      ::poll(fds, 2, -1);
    }
  }

  std::shared_mutex mu_;  // guards the descriptors against Open/Close; leaf lock
  int fd4_ = -1, fd6_ = -1, wake_ = -1;
  bool open_ = false;
  uint32_t mark_ = 0;
  uint64_t generation_ = 0;
  int errno_of_last_ = 0;
};

}  // namespace

socklen_t WildcardAddress(int family, uint16_t port, sockaddr_storage& out) {
  out = sockaddr_storage{};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_ANY);
  return sizeof(sockaddr_in);
}

std::shared_ptr<Bind> NewLinuxBind() { return std::make_shared<LinuxBind>(); }

}  // namespace kelbo::wireguard
