// A TUN device for tests: packets pushed into `in` are read by the device; packets the
// device writes come out of `out`.
#pragma once

#include <cstring>
#include <vector>

#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wireguard {

class ChanTun final : public Tun {
 public:
  using Packet = std::vector<uint8_t>;
  Channel<Packet> in{4096};
  Channel<Packet> out{4096};

  ChanTun() { events_.TrySend(TunEvent::kUp); }
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    auto p = in.Receive();
    if (!p) return std::unexpected(TunClosed());
    int n = 0;
    for (;;) {
      const size_t len = std::min(p->size(), bufs[n].size() - offset);
      std::memcpy(bufs[n].data() + offset, p->data(), len);
      sizes[n++] = len;
      if (n == static_cast<int>(bufs.size())) break;
      p = in.TryReceive();
      if (!p) break;
    }
    return n;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    for (auto& b : bufs) out.TrySend(Packet(b.begin() + static_cast<long>(offset), b.end()));
    return static_cast<int>(bufs.size());
  }
  int BatchSize() const override { return 32; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("chantun"); }
  Channel<TunEvent>& Events() override { return events_; }
  base::Status Close() override {
    in.Close();
    events_.Close();
    return {};
  }

 private:
  Channel<TunEvent> events_{4};
};

}  // namespace kelbo::wireguard
