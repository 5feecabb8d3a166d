// A TUN device for tests: packets pushed into `in` are read by the device; packets the
// device writes come out of `out`. `batch` and `min_read` shape the reads (a read waits for
// min_read packets, so that a test can make every read a large one); Hold() makes writes
// block until Release() or Close(), like a TUN device whose reader stalls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wireguard {

class ChanTun final : public Tun {
 public:
  using Packet = std::vector<uint8_t>;
  Channel<Packet> in{4096};
  Channel<Packet> out{4096};

  int batch = 32;
  std::atomic<size_t> min_read{1};

  ChanTun() { events_.TrySend(TunEvent::kUp); }
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    auto p = in.Receive();
    if (!p) return std::unexpected(TunClosed());
    int n = 0;
    for (;;) {
      const size_t len = std::min(p->size(), bufs[n].size() - offset);
      std::memcpy(bufs[n].data() + offset, p->data(), len);
      sizes[n++] = len;
      if (n == static_cast<int>(bufs.size())) break;
      p = static_cast<size_t>(n) < min_read.load() ? in.Receive() : in.TryReceive();
      if (!p) break;
    }
    return n;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    {
      std::unique_lock lk(gate_mu_);
      gate_cv_.wait(lk, [&] { return !held_ || closed_; });
      ++writes_;
    }
    for (auto& b : bufs) out.TrySend(Packet(b.begin() + static_cast<long>(offset), b.end()));
    return static_cast<int>(bufs.size());
  }
  void Hold() {
    std::lock_guard lk(gate_mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(gate_mu_);
    held_ = false;
    gate_cv_.notify_all();
  }
  uint64_t Writes() {
    std::lock_guard lk(gate_mu_);
    return writes_;
  }
  int BatchSize() const override { return batch; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("chantun"); }
  Channel<TunEvent>& Events() override { return events_; }
  base::Status Close() override {
    in.Close();
    events_.Close();
    std::lock_guard lk(gate_mu_);
    closed_ = true;
    gate_cv_.notify_all();
    return {};
  }

 private:
  Channel<TunEvent> events_{4};
  std::mutex gate_mu_;  // leaf lock
  std::condition_variable gate_cv_;
  bool held_ = false, closed_ = false;
  uint64_t writes_ = 0;
};

}  // namespace kelbo::wireguard
