/*
 * Moves clear IP packets between the device and a Linux TUN descriptor, one packet per system
 * call, gathering a batch until the kernel has nothing more to give. Both factories end in
 * CreateTunFromFd, which prepares the descriptor and starts a watcher thread that turns interface
 * changes into events. Read and Write issue their system calls with mu_ held shared, and Close
 * takes it exclusively before closing the descriptor. Close also signals an eventfd, which wakes a
 * reader waiting for packets as well as the watcher.
 */
#include "kelbo-engine/wireguard/tun_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "kelbo-engine/base/text.h"
#include "kelbo-engine/base/unique_fd.h"

namespace kelbo::wireguard {
namespace {

constexpr int kTunBatchSize = 128;
// Bounds how late an interface change is noticed; Close() cuts the wait short through wake_.
constexpr int kWatchIntervalMs = 500;

base::Error Errno(const std::string& what, int err) {
  return base::Error("tun: " + what + ": " + base::ErrnoText(err));
}

using base::UniqueFd;

class LinuxTun final : public Tun, public std::enable_shared_from_this<LinuxTun> {
 public:
  LinuxTun(int fd, std::string name)
      : fd_(fd),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        name_(std::move(name)),
        events_(16) {}
  ~LinuxTun() override {
    // Close() must come before the join, because closed_ is what ends Watch(). Destroying a
    // std::thread that is still joinable would terminate the process.
    Close();
    if (watcher_.joinable()) watcher_.join();
  }

  // Queues kUp for an interface that is already up, since Watch() reports only changes from the
  // state it first sees. Call it once: assigning over a running std::thread terminates the
  // process.
  void Start() {
    if (IsUp()) events_.TrySend(TunEvent::kUp);
    watcher_ = std::thread([this] { Watch(); });
  }

  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    std::shared_lock lk(mu_);
    if (closed_) return std::unexpected(TunClosed());
    int n = 0;
    while (n < static_cast<int>(bufs.size())) {
      auto& b = bufs[n];
      if (b.size() <= offset) return std::unexpected(base::Error("tun: buffer too small"));
      const ssize_t r = ::read(fd_.Get(), b.data() + offset, b.size() - offset);
      if (r >= 0) {
        sizes[n++] = static_cast<size_t>(r);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) {
        // Packets already gathered are returned ahead of the error, so they are not lost; an error
        // that lasts shows up on the next call.
        if (n > 0) return n;
        if (closed_) return std::unexpected(TunClosed());
        return std::unexpected(Errno("read", err));
      }
      if (n > 0) return n;
      // Nothing pending: wait for a packet or for Close().
      pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      // The wait has no timeout, so holding mu_ through it would keep Close() from ever getting
      // the exclusive lock. After relocking, closed_ is checked before fd_ is used again, because
      // Close() may have reset it meanwhile.
      lk.unlock();
      const int pr = ::poll(fds, 2, -1);
      lk.lock();
      if (closed_) return std::unexpected(TunClosed());
      if (pr < 0 && errno != EINTR) return std::unexpected(Errno("poll", errno));
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // The interface is gone; the read below reports it.
        const ssize_t r2 = ::read(fd_.Get(), b.data() + offset, b.size() - offset);
        if (r2 >= 0) {
          sizes[n++] = static_cast<size_t>(r2);
          continue;
        }
        if (errno == EAGAIN) continue;
        return std::unexpected(Errno("read", errno));
      }
    }
    return n;
  }

  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock lk(mu_);
    if (closed_) return std::unexpected(TunClosed());
    int n = 0;
    for (auto& b : bufs) {
      if (b.size() < offset) continue;
      for (;;) {
        const ssize_t r = ::write(fd_.Get(), b.data() + offset, b.size() - offset);
        if (r >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // EAGAIN means the kernel has no room yet. The same packet is tried again after room
          // appears or 100 ms pass, so packets stay in order.
          pollfd p{fd_.Get(), POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        // A packet the kernel refuses (EINVAL for garbage) costs that packet only.
        if (errno == EINVAL || errno == EIO) break;
        return std::unexpected(Errno("write", errno));
      }
      ++n;
    }
    return n;
  }

  int BatchSize() const override { return kTunBatchSize; }

  base::Result<int> MTU() override {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    // The zeroed ifreq and the limit of IFNAMSIZ - 1 keep the name null-terminated. The socket
    // carries no traffic; it only gives the interface ioctl a descriptor to work on.
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (s.Get() < 0 || ::ioctl(s.Get(), SIOCGIFMTU, &ifr) < 0)
      return std::unexpected(Errno("reading MTU", errno));
    return ifr.ifr_mtu;
  }
  base::Result<std::string> Name() override { return name_; }
  Channel<TunEvent>& Events() override { return events_; }

  base::Status Close() override {
    {
      const uint64_t one = 1;
      // Signalled before the lock is requested. A thread that wakes too early finds closed_ still
      // false and simply polls again, which returns at once because the eventfd is still readable.
      if (wake_.Get() >= 0) (void)!::write(wake_.Get(), &one, sizeof one);
      std::unique_lock lk(mu_);
      if (closed_) return {};
      closed_ = true;
      fd_.Reset();
    }
    events_.Close();
    return {};
  }

 private:
  bool IsUp() const {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    return s.Get() >= 0 && ::ioctl(s.Get(), SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
  }

  // Follows the interface: up/down and MTU changes become events, and when the interface
  // is deleted the device closes itself so that its reader learns the tunnel is gone.
  void Watch() {
    bool was_up = IsUp();
    int last_mtu = MTU().value_or(0);
    for (;;) {
      pollfd p{wake_.Get(), POLLIN, 0};
      ::poll(&p, 1, kWatchIntervalMs);
      {
        std::shared_lock lk(mu_);
        if (closed_) return;
      }
      if (if_nametoindex(name_.c_str()) == 0) {
        // Has to precede Close(), which closes the event channel.
        events_.TrySend(TunEvent::kDown);
        Close();
        return;
      }
      const bool up = IsUp();
      // Compares samples, not kernel notifications: an interface that goes down and comes back
      // between two rounds produces no event.
      if (up != was_up) events_.TrySend(up ? TunEvent::kUp : TunEvent::kDown);
      was_up = up;
      const int mtu = MTU().value_or(0);
      if (mtu != last_mtu) events_.TrySend(TunEvent::kMtuUpdate);
      last_mtu = mtu;
    }
  }

  std::shared_mutex mu_;  // guards fd_ and closed_ against Close(); leaf lock
  UniqueFd fd_;
  // Nothing reads this counter back, so once Close() has written to it, it stays readable and
  // wakes every later poll as well.
  UniqueFd wake_;
  const std::string name_;
  Channel<TunEvent> events_;
  bool closed_ = false;
  std::thread watcher_;
};

base::Result<std::string> FdName(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) < 0) return std::unexpected(Errno("TUNGETIFF", errno));
  return std::string(ifr.ifr_name);
}

base::Status SetMtu(const std::string& name, int mtu) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  if (s.Get() < 0 || ::ioctl(s.Get(), SIOCSIFMTU, &ifr) < 0)
    return std::unexpected(Errno("setting MTU", errno));
  return {};
}

}  // namespace

base::Result<std::shared_ptr<Tun>> CreateTunFromFd(int fd, int mtu) {
  // Takes ownership before anything can fail, so each early return also closes the caller's
  // descriptor.
  UniqueFd owned(fd);
  auto name = FdName(fd);
  if (!name) return std::unexpected(name.error());
  if (mtu > 0) {
    if (auto st = SetMtu(*name, mtu); !st) return std::unexpected(st.error());
  }
  // Read depends on EAGAIN to end a batch. On a blocking descriptor, the read after the last
  // waiting packet would stall with the earlier packets undelivered.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(Errno("O_NONBLOCK", errno));
  auto tun = std::make_shared<LinuxTun>(owned.Release(), *name);
  tun->Start();
  return std::shared_ptr<Tun>(tun);
}

base::Result<std::shared_ptr<Tun>> CreateTun(const std::string& name, int mtu) {
  // IFNAMSIZ is 16 and includes the terminator, so 15 characters fit; without this check strncpy
  // would silently shorten the name.
  if (name.size() >= IFNAMSIZ) return base::Fail("tun: interface name too long");
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("opening /dev/net/tun", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(Errno("creating " + name, err));
  }
  // The name is not passed on: the kernel may have chosen it, as with a pattern like "tun%d", so
  // CreateTunFromFd asks the descriptor for it.
  return CreateTunFromFd(fd, mtu);
}

}  // namespace kelbo::wireguard
