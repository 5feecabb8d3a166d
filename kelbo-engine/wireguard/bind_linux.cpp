/*
 * Carries the device's datagrams over one IPv4 and, where the host has it, one IPv6 UDP socket on
 * the same port. Open returns one receive function per socket, each tied to the generation of
 * sockets it was made for, so it answers BindClosed after a Close or a reopen. Send groups
 * datagrams into sendmmsg batches, with kernel segmentation when offload is on; receiving uses
 * recvmmsg, either straight into the caller's buffers or through coalesced buffers that are cut up
 * afterwards. Sends and reads hold mu_ shared while they use a descriptor, and Open and Close take
 * it exclusively. A waiting receiver holds no mu_ and is woken through an eventfd.
 */
#include "kelbo-engine/wireguard/bind_linux.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "kelbo-engine/base/text.h"

#ifndef UDP_SEGMENT
// Older headers may lack these names; the numbers are part of the kernel's fixed interface.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kelbo::wireguard {
namespace {

constexpr int kBatch = 128;                   // datagrams per Send chunk and per receive call
constexpr size_t kMaxSegments = 64;           // datagrams in one segmented message
constexpr size_t kMaxSegmentedBytes = 65000;  // below the 64 KiB IP limit with headers
constexpr size_t kGroMessages = 8;            // coalesced buffers per receive system call
// Larger than any UDP payload, so a coalesced message fits whole. Eight of them take 512 KiB per
// family.
constexpr size_t kGroBuffer = 65536;
// 7 << 20 is 7340032 bytes, or 7 MiB, for each direction of each socket.
constexpr int kSocketBuffer = 7 << 20;

// Takes the error number as an argument because a cleanup call such as close may change errno
// before the text is built.
base::Error Errno(const std::string& what, int err) {
  return base::Error("bind: " + what + ": " + base::ErrnoText(err));
}

// A received buffer being cut into datagrams.
struct Pending {
  // off moves towards len in steps of seg: len 3000 with seg 1400 gives datagrams of 1400, 1400
  // and 200 bytes.
  size_t buf = 0, off = 0, len = 0, seg = 0;
  Endpoint from;
};

// Per address family: the coalescing receive side's buffers and what is left of them.
struct Receiver {
  std::mutex mu;  // one receive call at a time per family
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<Pending> pending;
  size_t next = 0;
  uint64_t gen = 0;  // the sockets the pending buffers came from
};

class LinuxBind final : public Bind {
 public:
  explicit LinuxBind(LinuxBindOptions options) : offload_(options.offload) {}
  ~LinuxBind() override { (void)Close(); }

  // Both families must share one port. IPv6 binds first and IPv4 is then asked for the port it
  // got; with port 0 the kernel might pick 40000 for IPv6, and IPv4 must get 40000 too.
  base::Result<Opened> Open(uint16_t port) override {
    std::unique_lock lk(mu_);
    if (open_) return base::Fail("bind: already open");
    for (int attempt = 0; attempt < 10; ++attempt) {
      int fd6 = -1;
      uint16_t actual = port;
      int err = 0;
      auto s6 = MakeSocket(AF_INET6, actual, err);
      if (s6) {
        fd6 = s6->first;
        // A host without IPv6 is accepted: fd6 stays -1 and IPv4 binds the port asked for. Other
        // errors end the call.
        actual = s6->second;
      } else if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) {
        return std::unexpected(s6.error());
      }
      auto s4 = MakeSocket(AF_INET, actual, err);
      if (!s4) {
        if (fd6 >= 0) ::close(fd6);
        // Only a port picked by the kernel is worth another attempt, since the next round draws a
        // new one. A port the caller fixed would stay taken.
        if (port == 0 && err == EADDRINUSE) continue;
        return std::unexpected(s4.error());
      }
      fd4_ = s4->first;
      fd6_ = fd6;
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      open_ = true;
      // Receive functions from an earlier Open hold a smaller number and so never read from the
      // new sockets.
      const uint64_t gen = ++generation_;
      Opened o;
      o.port = s4->second;
      // The first argument selects the Receiver and the descriptor: 0 is IPv4, 1 is IPv6. The
      // lambdas hold a bare this, so the bind must outlive them.
      o.receivers.push_back(
          [this, gen](auto p, auto s, auto e) { return Receive(0, gen, p, s, e); });
      if (fd6_ >= 0)
        o.receivers.push_back(
            [this, gen](auto p, auto s, auto e) { return Receive(1, gen, p, s, e); });
      return o;
    }
    return base::Fail("bind: no free port for both address families");
  }

  base::Status Close() override {
    {
      // The shared lock keeps wake_ from being closed during the write. Nobody reads the eventfd,
      // so it stays readable and wakes the waiting receivers of both families, not just one.
      std::shared_lock lk(mu_);
      if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
    }
    std::unique_lock lk(mu_);
    // A second Close ends here.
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
    // Kept so that MakeSocket can mark sockets opened later; the loop below marks those already
    // open.
    mark_ = mark;
    for (int fd : {fd4_, fd6_}) {
      if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
        return std::unexpected(Errno("SO_MARK", errno));
      }
    }
    return {};
  }

  base::Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    // Held for the whole batch, so the descriptor can't be closed, and its number reused, in the
    // middle of a send.
    std::shared_lock lk(mu_);
    if (!open_) return std::unexpected(BindClosed());
    const int fd = ep.IsV6() ? fd6_ : fd4_;
    if (fd < 0) return std::unexpected(Errno("send", EAFNOSUPPORT));
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iovs;
    std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, kBatch> ctl;
    size_t done = 0;
    while (done < bufs.size()) {
      // Cut the rest into messages: with segmentation, a run of equal sizes (a shorter
      // datagram may end it) becomes one message.
      const bool gso = offload_ && gso_ok_.load(std::memory_order_relaxed);
      // nmsg counts messages and used counts datagrams; without segmentation they stay equal.
      size_t nmsg = 0, used = 0;
      while (done + used < bufs.size() && used < kBatch) {
        const size_t start = done + used;
        const size_t seg = bufs[start].size();
        size_t count = 1, bytes = seg;
        if (gso) {
          // Sizes 1400, 1400, 600, 1400 give one message of three datagrams and then a second
          // message. At 1400 bytes the byte limit stops a run at 46 datagrams, before the limit of
          // 64.
          while (start + count < bufs.size() && used + count < kBatch && count < kMaxSegments) {
            const size_t next = bufs[start + count].size();
            // The kernel cuts a message every seg bytes, so a longer datagram would be split in
            // the wrong place.
            if (next > seg || bytes + next > kMaxSegmentedBytes) break;
            bytes += next;
            ++count;
            // Only the last segment may be short; anything added after it would be joined to it.
            if (next < seg) break;
          }
        }
        for (size_t i = 0; i < count; ++i) {
          // The buffers are not copied. The cast is needed because iovec has no const form, and
          // sending only reads them.
          iovs[used + i] = {const_cast<uint8_t*>(bufs[start + i].data()), bufs[start + i].size()};
        }
        mmsghdr& m = msgs[nmsg];
        m = {};
        m.msg_hdr.msg_name = const_cast<sockaddr*>(ep.DstSockaddr());
        m.msg_hdr.msg_namelen = ep.DstSockaddrLen();
        m.msg_hdr.msg_iov = &iovs[used];
        m.msg_hdr.msg_iovlen = count;
        // Tells the kernel the segment size. A message with a single datagram needs no control
        // data.
        if (count > 1) {
          m.msg_hdr.msg_control = ctl[nmsg].data();
          m.msg_hdr.msg_controllen = ctl[nmsg].size();
          cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const uint16_t s = static_cast<uint16_t>(seg);
          std::memcpy(CMSG_DATA(c), &s, sizeof s);
        }
        used += count;
        ++nmsg;
      }
      size_t sent_msgs = 0;
      while (sent_msgs < nmsg) {
        // sendmmsg may take only part of the messages; the loop goes on from the first one not
        // sent.
        const int r =
            ::sendmmsg(fd, msgs.data() + sent_msgs, static_cast<unsigned>(nmsg - sent_msgs), 0);
        if (r < 0) {
          const int err = errno;
          if (err == EINTR) continue;
          // The sockets don't block, so a full send buffer shows up here. Wait up to 100 ms for
          // room, then try again either way.
          if (err == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
          }
          // The gso test matters: when the same error comes without segmentation, it is returned
          // instead of being retried forever.
          if (gso && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) {
            // The route's device cannot segment: send one datagram per message from now on.
            gso_ok_.store(false);
            break;
          }
          return std::unexpected(Errno("sendmmsg to " + ep.DstToString(), err));
        }
        sent_msgs += static_cast<size_t>(r);
      }
      if (sent_msgs < nmsg) {
        // Resend what was not sent, now without segmentation.
        size_t skipped = 0;
        // msg_iovlen is the number of datagrams in a message. If messages hold 46, 46 and 36 and
        // only the first went out, done grows by 46 and the other 82 go out singly.
        for (size_t i = 0; i < sent_msgs; ++i) skipped += msgs[i].msg_hdr.msg_iovlen;
        done += skipped;
        continue;
      }
      done += used;
    }
    return {};
  }

  int BatchSize() const override { return kBatch; }

 private:
  // err receives the bare error number, because Open decides by it whether to carry on without
  // IPv6 or try another port.
  base::Result<std::pair<int, uint16_t>> MakeSocket(int family, uint16_t port, int& err) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = errno;
      return std::unexpected(Errno("socket", err));
    }
    // The buffer sizes are a best effort: the FORCE options need network administration rights,
    // and without them the socket keeps its default sizes.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
    // Without receive coalescing every datagram still arrives, one per buffer.
    if (offload_) (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    // Set before bind, so the socket has its mark before it is ever used. Unlike the buffer sizes,
    // a refused mark fails the call.
    if (mark_ != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) < 0) {
      err = errno;
      ::close(fd);
      return std::unexpected(Errno("SO_MARK", err));
    }
    // Without this the IPv6 wildcard socket would also claim the port for IPv4, and the IPv4 bind
    // that follows would fail.
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = WildcardAddress(family, port, ss);
    // getsockname overwrites ss with the bound address, which is how a port chosen by the kernel
    // becomes known.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
      err = errno;
      ::close(fd);
      return std::unexpected(Errno("bind port " + std::to_string(port), err));
    }
    const uint16_t actual =
        ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return std::make_pair(fd, actual);
  }

  // Hands out datagrams cut from buffers received earlier; returns how many.
  static size_t Drain(Receiver& rx, std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                      std::span<Endpoint> eps) {
    size_t n = 0;
    // Stops when the caller's buffers are full; what is left stays pending for the next call.
    while (rx.next < rx.pending.size() && n < packets.size()) {
      Pending& p = rx.pending[rx.next];
      const size_t len = std::min(p.seg, p.len - p.off);
      if (len <= packets[n].size()) {
        std::memcpy(packets[n].data(), rx.bufs[p.buf].data() + p.off, len);
        sizes[n] = len;
        eps[n] = p.from;
        ++n;
      }  // else: larger than any valid message, dropped
      // Moves on for a dropped datagram too, so the one after it starts at the right offset.
      p.off += len;
      if (p.off >= p.len) ++rx.next;
    }
    if (rx.next >= rx.pending.size()) {
      rx.pending.clear();
      rx.next = 0;
    }
    return n;
  }

  base::Result<int> Receive(int which, uint64_t gen, std::span<std::span<uint8_t>> packets,
                            std::span<size_t> sizes, std::span<Endpoint> eps) {
    return offload_ ? ReceiveCoalesced(which, gen, packets, sizes, eps)
                    : ReceiveDirect(which, gen, packets, sizes, eps);
  }

  // After a receive call `r` that gave nothing: its error, or nothing once the socket may be
  // read again or the bind is being closed. Lets go of the descriptor lock while it waits.
  std::optional<base::Error> WaitReadable(int r, int fd, std::shared_lock<std::shared_mutex>& lk) {
    // errno has to be read first, before the unlock or the poll can change it.
    if (r < 0 && errno != EAGAIN && errno != EINTR) return Errno("recvmmsg", errno);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    // Close needs the lock exclusively, so waiting with it held would block Close. The poll result
    // isn't needed: the caller loops, takes the lock again and checks open_ and the generation.
    lk.unlock();
    ::poll(fds, 2, -1);
    return std::nullopt;
  }

  // One datagram per buffer, received straight into the caller's buffers.
  base::Result<int> ReceiveDirect(int which, uint64_t gen, std::span<std::span<uint8_t>> packets,
                                  std::span<size_t> sizes, std::span<Endpoint> eps) {
    const size_t n = std::min<size_t>(packets.size(), kBatch);
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iovs;
    std::array<sockaddr_storage, kBatch> addrs;
    for (;;) {
      std::shared_lock lk(mu_);
      // Checked on every round, since the sockets may have been closed or replaced during the
      // wait.
      if (!open_ || gen != generation_) return std::unexpected(BindClosed());
      const int fd = which == 1 ? fd6_ : fd4_;
      for (size_t i = 0; i < n; ++i) {
        iovs[i] = {packets[i].data(), packets[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0, nullptr);
      if (r > 0) {
        int out = 0;
        for (int i = 0; i < r; ++i) {
          // A datagram larger than the buffer is cut; it could never authenticate.
          if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          // Closes the gap left by a cut datagram: if 0 of three is dropped, 1 moves to slot 0 and
          // 2 to slot 1.
          if (out != i) std::memcpy(packets[out].data(), packets[i].data(), msgs[i].msg_len);
          sizes[out] = msgs[i].msg_len;
          eps[out] = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]),
                                            msgs[i].msg_hdr.msg_namelen);
          ++out;
        }
        // When every datagram was cut, read again: the caller is promised at least one.
        if (out > 0) return out;
        continue;
      }
      if (auto err = WaitReadable(r, fd, lk)) return std::unexpected(*err);
    }
  }

  // Coalesced buffers from UDP_GRO, cut into datagrams for the caller.
  base::Result<int> ReceiveCoalesced(int which, uint64_t gen, std::span<std::span<uint8_t>> packets,
                                     std::span<size_t> sizes, std::span<Endpoint> eps) {
    Receiver& rx = receivers_[which];
    std::lock_guard rl(rx.mu);
    // Allocated at the first coalesced receive, so a bind without offload never pays for them.
    if (rx.bufs.empty()) rx.bufs.assign(kGroMessages, std::vector<uint8_t>(kGroBuffer));
    // Leftovers from earlier sockets are dropped, not handed out as new traffic.
    if (rx.gen != gen) {
      rx.pending.clear();
      rx.next = 0;
      rx.gen = gen;
    }
    std::array<mmsghdr, kGroMessages> msgs;
    std::array<iovec, kGroMessages> iovs;
    std::array<sockaddr_storage, kGroMessages> addrs;
    std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kGroMessages> ctl;
    for (;;) {
      std::shared_lock lk(mu_);
      if (!open_ || gen != generation_) return std::unexpected(BindClosed());
      // Pending entries point into rx.bufs, which the next recvmmsg overwrites. Everything must
      // therefore be handed out before another read.
      if (size_t n = Drain(rx, packets, sizes, eps); n > 0) return static_cast<int>(n);
      const int fd = which == 1 ? fd6_ : fd4_;
      for (size_t i = 0; i < kGroMessages; ++i) {
        iovs[i] = {rx.bufs[i].data(), rx.bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctl[i].data();
        msgs[i].msg_hdr.msg_controllen = ctl[i].size();
      }
      const int r = ::recvmmsg(fd, msgs.data(), kGroMessages, 0, nullptr);
      if (r > 0) {
        for (int i = 0; i < r; ++i) {
          const msghdr& h = msgs[i].msg_hdr;
          if (h.msg_flags & MSG_TRUNC) continue;
          // Without a UDP_GRO control message the buffer holds a single datagram, so the segment
          // is the whole length.
          size_t seg = msgs[i].msg_len;
          for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int g = 0;
              std::memcpy(&g, CMSG_DATA(c), sizeof g);
              if (g > 0) seg = static_cast<size_t>(g);
            }
          }
          // Dropping empty datagrams also keeps seg at 1 or more, so Drain moves forward at each
          // step.
          if (msgs[i].msg_len == 0 || seg == 0) continue;
          rx.pending.push_back(
              {static_cast<size_t>(i), 0, msgs[i].msg_len, seg,
               Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]), h.msg_namelen)});
        }
        // Back to the top, where Drain cuts up what was just queued.
        continue;
      }
      if (auto err = WaitReadable(r, fd, lk)) return std::unexpected(*err);
    }
  }

  // Lock order: a Receiver's mu before mu_. mu_ guards the descriptors against Open/Close.
  std::shared_mutex mu_;
  // -1 means not open; fd6_ also stays -1 on an open bind when the host has no IPv6.
  int fd4_ = -1, fd6_ = -1, wake_ = -1;
  bool open_ = false;
  uint32_t mark_ = 0;
  uint64_t generation_ = 0;
  const bool offload_;
  std::atomic<bool> gso_ok_{true};
  std::array<Receiver, 2> receivers_;
};

}  // namespace

// Returns the size of the family's own address structure, which bind expects, and not that of the
// whole storage. Port 0 leaves the choice to the kernel.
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

// Opens no socket yet; that happens in Open.
std::shared_ptr<Bind> NewLinuxBind(LinuxBindOptions options) {
  return std::make_shared<LinuxBind>(options);
}

}  // namespace kelbo::wireguard
