#include "kelbo-engine/wireguard/tun_offload_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "kelbo-engine/base/text.h"
#include "kelbo-engine/wireguard/offload.h"

namespace kelbo::wireguard {

namespace {

using offload::VirtioNetHdr;

constexpr size_t kReadBufferSize = VirtioNetHdr::kSize + 65535;

base::Error SysError(const std::string& what, int err) {
  return base::Error("wg: tun: " + what + ": " + base::ErrnoText(err));
}

class OffloadTun final : public Tun {
 public:
  OffloadTun(int fd, int efd, std::string name, int mtu)
      : fd_(fd), efd_(efd), name_(std::move(name)), mtu_(mtu), events_(8), rbuf_(kReadBufferSize) {
    events_.TrySend(TunEvent::kUp);
  }
  ~OffloadTun() override {
    (void)Close();
    ::close(efd_);
  }

  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    return ReadSome(bufs, sizes, {}, offset);
  }

  base::Result<int> ReadPending(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                std::span<PendingPacket> pending, size_t offset) override {
    return ReadSome(bufs, sizes, pending, offset);
  }

  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lock(write_mu_);
    if (closed_.load()) return base::Fail(TunClosed());
    packets_.clear();
    for (auto& b : bufs)
      packets_.emplace_back(b.data() + std::min(offset, b.size()),
                            b.size() - std::min(offset, b.size()));
    const auto plan = offload::PlanWrites(packets_);
    for (const auto& w : plan) {
      uint8_t hdr[VirtioNetHdr::kSize];
      w.hdr.Encode(hdr);
      iov_.clear();
      iov_.push_back({hdr, sizeof(hdr)});
      if (w.headers.empty()) {
        iov_.push_back({const_cast<uint8_t*>(packets_[w.first].data()), packets_[w.first].size()});
      } else {
        iov_.push_back({const_cast<uint8_t*>(w.headers.data()), w.headers.size()});
        auto add_payload = [&](size_t i) {
          const auto& p = packets_[i];
          iov_.push_back(
              {const_cast<uint8_t*>(p.data() + w.payload_offset), p.size() - w.payload_offset});
        };
        add_payload(w.first);
        for (size_t i : w.more) add_payload(i);
      }
      if (auto st = WriteVec(); !st) return std::unexpected(st.error());
    }
    return static_cast<int>(bufs.size());
  }

  int BatchSize() const override { return kOffloadTunBatch; }

  base::Result<int> MTU() override {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
      if (::ioctl(s, SIOCGIFMTU, &ifr) == 0) mtu_ = ifr.ifr_mtu;
      ::close(s);
    }
    return mtu_;
  }

  base::Result<std::string> Name() override { return name_; }
  Channel<TunEvent>& Events() override { return events_; }

  base::Status Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof(one));
    events_.Close();
    // Readers and writers leave once they see the flag; only then is the descriptor closed,
    // so that no thread touches a number the kernel may hand out again.
    std::scoped_lock lock(read_mu_, write_mu_);
    ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  // A super-packet read whole, whose segments are handed out pending and cut on the threads
  // that seal them. Counted: one reference per segment handed out, one for the reader while
  // it hands them out; the last one gives the buffer back.
  struct SuperRead final : PacketSource {
    explicit SuperRead(OffloadTun* t) : tun(t), data(kReadBufferSize) {}
    bool Finish(int index, std::span<uint8_t> out) override {
      const bool ok = splitter && splitter->Write(index, out).has_value();
      Unref();
      return ok;
    }
    void Release(int) override { Unref(); }
    void Unref() {
      if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) tun->PutSuperRead(this);
    }
    OffloadTun* const tun;
    std::vector<uint8_t> data;
    std::optional<offload::GsoSplitter> splitter;
    std::atomic<int> refs{0};
  };

  SuperRead* TakeSuperRead() {
    std::lock_guard lock(pool_mu_);
    if (!free_reads_.empty()) {
      SuperRead* r = free_reads_.back();
      free_reads_.pop_back();
      return r;
    }
    if (all_reads_.size() >= kMaxSuperReads) return nullptr;
    all_reads_.push_back(std::make_unique<SuperRead>(this));
    return all_reads_.back().get();
  }
  void PutSuperRead(SuperRead* r) {
    r->splitter.reset();
    std::lock_guard lock(pool_mu_);
    free_reads_.push_back(r);
  }

  // Without `pending` (or with no super-read buffer free) segments are cut here, copied into
  // the caller's buffers; with it, a super-packet's segments are handed out pending.
  base::Result<int> ReadSome(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             std::span<PendingPacket> pending, size_t offset) {
    std::lock_guard lock(read_mu_);
    size_t n = 0;
    const auto out_of = [&](size_t i) { return bufs[i].subspan(std::min(offset, bufs[i].size())); };
    for (;;) {
      if (closed_.load()) return base::Fail(TunClosed());
      if (handing_out_) {
        const offload::GsoSplitter& sp = *handing_out_->splitter;
        while (next_segment_ < sp.Segments() && n < bufs.size()) {
          const int i = next_segment_++;
          std::span<uint8_t> out = out_of(n);
          if (sp.SegmentLength(i) > out.size()) continue;  // larger than the device's buffers
          if (pending.empty()) {
            // A caller that takes whole packets, after one that took them pending.
            if (sp.Write(i, out)) sizes[n++] = sp.SegmentLength(i);
            continue;
          }
          // The headers alone, so that the device can route the packet before it is cut.
          std::memcpy(out.data(), handing_out_->data.data() + VirtioNetHdr::kSize,
                      sp.HeaderLength());
          handing_out_->refs.fetch_add(1, std::memory_order_relaxed);
          pending[n] = {handing_out_, i};
          sizes[n++] = sp.SegmentLength(i);
        }
        if (next_segment_ >= sp.Segments()) {
          handing_out_->Unref();
          handing_out_ = nullptr;
        }
      } else if (splitter_) {
        while (next_segment_ < splitter_->Segments() && n < bufs.size()) {
          auto len = splitter_->Write(next_segment_++, out_of(n));
          if (!len) continue;  // a segment that does not fit the caller's buffer is dropped
          if (!pending.empty()) pending[n] = {};
          sizes[n++] = *len;
        }
        if (next_segment_ >= splitter_->Segments()) splitter_.reset();
      }
      if (n == bufs.size()) return static_cast<int>(n);
      // A super-read buffer when one is free; the reader's own buffer otherwise.
      if (!pending.empty() && !spare_) spare_ = TakeSuperRead();
      const bool into_spare = !pending.empty() && spare_;
      std::vector<uint8_t>& into = into_spare ? spare_->data : rbuf_;
      ssize_t r = ::read(fd_, into.data(), into.size());
      if (r < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
          if (n > 0) return static_cast<int>(n);
          if (auto st = WaitReadable(); !st) return std::unexpected(st.error());
          continue;
        }
        if (n > 0) return static_cast<int>(n);  // the error comes back on the next read
        if (closed_.load()) return base::Fail(TunClosed());
        return base::Fail(SysError("read", err));
      }
      if (static_cast<size_t>(r) <= VirtioNetHdr::kSize) continue;
      const VirtioNetHdr hdr = VirtioNetHdr::Decode(into.data());
      std::span<uint8_t> pkt(into.data() + VirtioNetHdr::kSize,
                             static_cast<size_t>(r) - VirtioNetHdr::kSize);
      if ((hdr.gso_type & ~VirtioNetHdr::kGsoEcn) == VirtioNetHdr::kGsoNone) {
        if (!offload::CompleteChecksum(hdr, pkt)) continue;
        std::span<uint8_t> out = out_of(n);
        if (pkt.size() > out.size()) continue;  // larger than the device's buffers: dropped
        std::memcpy(out.data(), pkt.data(), pkt.size());
        if (!pending.empty()) pending[n] = {};
        sizes[n++] = pkt.size();
        continue;
      }
      auto splitter = offload::GsoSplitter::Make(hdr, pkt);
      if (!splitter) continue;  // a super-packet we cannot split is dropped, like a bad frame
      next_segment_ = 0;
      if (into_spare) {
        spare_->splitter = *splitter;
        spare_->refs.store(1, std::memory_order_relaxed);
        handing_out_ = spare_;
        spare_ = nullptr;
      } else {
        splitter_ = *splitter;
      }
    }
  }

  base::Status WaitReadable() {
    pollfd p[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(SysError("poll", errno));
      if (p[1].revents || closed_.load()) return base::Fail(TunClosed());
      return {};
    }
  }

  base::Status WriteVec() {
    for (;;) {
      ssize_t r = ::writev(fd_, iov_.data(), static_cast<int>(iov_.size()));
      if (r >= 0) return {};
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        pollfd p[2] = {{fd_, POLLOUT, 0}, {efd_, POLLIN, 0}};
        (void)::poll(p, 2, 100);
        if (closed_.load()) return base::Fail(TunClosed());
        continue;
      }
      // The kernel refusing one malformed packet must not stop the others.
      if (err == EINVAL) return {};
      if (closed_.load()) return base::Fail(TunClosed());
      return base::Fail(SysError("write", err));
    }
  }

  int fd_;
  const int efd_;
  const std::string name_;
  int mtu_;
  std::atomic<bool> closed_{false};
  Channel<TunEvent> events_;

  // Lock order: read_mu_ before write_mu_ (only Close takes both); pool_mu_ is a leaf.
  std::mutex read_mu_;  // guards rbuf_, splitter_, handing_out_, spare_, next_segment_
  std::vector<uint8_t> rbuf_;
  std::optional<offload::GsoSplitter> splitter_;  // cutting rbuf_ here
  SuperRead* handing_out_ = nullptr;              // handing its segments out pending
  SuperRead* spare_ = nullptr;                    // taken for the next read
  int next_segment_ = 0;

  // Super-read buffers: 64 KiB each, so that a few super-packets can be cut at once while the
  // reader reads on. Segments waiting long (a peer without a session yet) can hold them all;
  // the reader then cuts segments itself, as without them.
  static constexpr size_t kMaxSuperReads = 16;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<SuperRead>> all_reads_;
  std::vector<SuperRead*> free_reads_;

  std::mutex write_mu_;  // guards packets_, iov_
  std::vector<std::span<const uint8_t>> packets_;
  std::vector<iovec> iov_;
};

}  // namespace

base::Result<std::shared_ptr<Tun>> CreateOffloadTun(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return base::Fail("wg: tun: bad interface name \"" + name + "\"");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(SysError("open /dev/net/tun", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("create " + name, err));
  }
  int hdr_size = static_cast<int>(VirtioNetHdr::kSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr_size) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("virtio header size", err));
  }
  // Segmentation offload first; checksum offload alone or none when the kernel refuses.
  const unsigned kOffloadChoices[] = {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, TUN_F_CSUM, 0};
  for (unsigned flags : kOffloadChoices) {
    if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) break;
  }
  std::string actual = ifr.ifr_name;
  if (mtu > 0) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq m{};
    std::strncpy(m.ifr_name, actual.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    int ok = s >= 0 ? ::ioctl(s, SIOCSIFMTU, &m) : -1;
    int err = errno;
    if (s >= 0) ::close(s);
    if (ok != 0) {
      ::close(fd);
      return base::Fail(SysError("set MTU of " + actual, err));
    }
  }
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("eventfd", err));
  }
  return std::shared_ptr<Tun>(std::make_shared<OffloadTun>(fd, efd, actual, mtu));
}

}  // namespace kelbo::wireguard
