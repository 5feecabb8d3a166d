/*
 * Hands batches from the wrapped device to a reader through a pump thread, so that Read can also
 * return injected packets while the device itself has nothing to give. The pump fills bufs_ and
 * sizes_, sets batch_ready_ and waits; Read copies the batch out and sets acked_, which lets the
 * pump read again. Write runs on the caller's thread and diverts what the capture matches. Close
 * sets closed_ first, which ends the waits on both sides, then closes the device.
 */
#include "kelbo-engine/wg/tap.h"

#include <algorithm>
#include <cstring>

namespace kelbo::wg {

tap::tap(std::shared_ptr<wireguard::Tun> device) : Device(std::move(device)) {
  const size_t n = static_cast<size_t>(std::max(1, Device->BatchSize()));
  for (size_t i = 0; i < n; ++i) {
    // Left uninitialised: only the bytes a packet fills are ever touched.
    storage_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kTapBufferSize));
    bufs_.emplace_back(storage_.back().get(), kTapBufferSize);
  }
  sizes_.resize(n);
}

tap::~tap() {
  (void)Close();
  // Joining must follow Close, which wakes a pump that waits for its ack.
  if (pump_.joinable()) pump_.join();
}

std::shared_ptr<tap> newTap(std::shared_ptr<wireguard::Tun> device) {
  auto t = std::make_shared<tap>(std::move(device));
  // The thread gets a raw pointer: a shared_ptr would keep the tap alive, and its destructor,
  // which joins the thread, would not run.
  t->pump_ = std::thread([p = t.get()] { p->pump(); });
  return t;
}

void tap::pump() {
  for (;;) {
    base::Result<int> r = Device->Read(bufs_, sizes_, wireguard::kTunOffset);
    {
      std::unique_lock lk(mu_);
      if (closed_) return;
      batch_result_ = r;
      batch_ready_ = true;
      acked_ = false;
      cv_.notify_all();
      cv_.wait(lk, [&] { return closed_ || acked_; });
      if (closed_) return;
    }
    // A too-many-segments error is passed to the reader and pumping goes on; another error ends
    // the pump once the reader has taken it.
    if (!r && !r.error().Is<wireguard::TooManySegmentsError>()) return;
  }
}

bool tap::Inject(std::vector<uint8_t> packet) {
  std::lock_guard lk(mu_);
  if (closed_ || inject_.size() >= kInjectCapacity) return false;
  inject_.push_back(std::move(packet));
  cv_.notify_all();
  return true;
}

void tap::SetCapture(std::shared_ptr<capture> c) { capture_.store(std::move(c)); }

base::Result<int> tap::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !inject_.empty() || batch_ready_; });
  if (closed_) return std::unexpected(wireguard::TunClosed());
  if (bufs.empty()) return 0;
  // Injected packets go first, one per call; a batch that is ready stays for a later Read.
  if (!inject_.empty()) {
    std::vector<uint8_t> pkt = std::move(inject_.front());
    inject_.pop_front();
    std::span<uint8_t> out = bufs[0].subspan(std::min(offset, bufs[0].size()));
    const size_t n = std::min(pkt.size(), out.size());
    std::memcpy(out.data(), pkt.data(), n);
    sizes[0] = n;
    return 1;
  }
  base::Result<int> r = batch_result_;
  int count = 0;
  if (r) {
    count = std::min<int>(*r, static_cast<int>(std::min(bufs.size(), sizes.size())));
    for (int i = 0; i < count; ++i) {
      std::span<uint8_t> out = bufs[i].subspan(std::min(offset, bufs[i].size()));
      const size_t n = std::min(sizes_[i], out.size());
      std::memcpy(out.data(), bufs_[i].data() + wireguard::kTunOffset, n);
      sizes[i] = n;
    }
  }
  // Acknowledged after the copy, since the pump may overwrite bufs_ from then on.
  batch_ready_ = false;
  acked_ = true;
  cv_.notify_all();
  if (!r) return std::unexpected(r.error());
  return count;
}

base::Result<int> tap::Write(std::span<std::span<uint8_t>> bufs, size_t offset) {
  // Loaded once, so the whole batch meets the same capture even if SetCapture replaces it
  // meanwhile.
  std::shared_ptr<capture> c = capture_.load();
  if (!c) return Device->Write(bufs, offset);
  std::vector<std::span<uint8_t>> rest;
  rest.reserve(bufs.size());
  for (auto& b : bufs) {
    std::span<const uint8_t> pkt = std::span<const uint8_t>(b).subspan(std::min(offset, b.size()));
    if (c->match && c->match(pkt)) {
      (void)c->got.TrySend(std::vector<uint8_t>(pkt.begin(), pkt.end()));
      continue;
    }
    rest.push_back(b);
  }
  if (!rest.empty()) {
    auto r = Device->Write(rest, offset);
    if (!r) return std::unexpected(r.error());
  }
  return static_cast<int>(bufs.size());
}

base::Status tap::Close() {
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  });
  if (!first) return {};
  return Device->Close();
}

}  // namespace kelbo::wg
