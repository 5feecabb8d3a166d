// The packet tap between the WireGuard device and the TUN device it wraps: the probe injects
// clear packets as if read from the TUN device and catches answers before they reach it.
// Neither ever blocks the packet path: both offer and drop when their queue is full.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kelbo-engine/wireguard/channel.h"
#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::wg {

inline constexpr size_t kInjectCapacity = 8;
inline constexpr size_t kCaptureCapacity = 4;
// 65,535 plus the device's read offset.
inline constexpr size_t kTapBufferSize = 65535 + wireguard::kTunOffset;

// Packets that the device writes and `match` accepts go to `got` instead of the TUN device.
struct capture {
  std::function<bool(std::span<const uint8_t>)> match;
  wireguard::Channel<std::vector<uint8_t>> got{kCaptureCapacity};
};

class tap final : public wireguard::Tun {
 public:
  explicit tap(std::shared_ptr<wireguard::Tun> device);
  ~tap() override;

  // Offers a packet to the device as if read from the TUN device; false when the queue is
  // full or the tap closed (the packet is dropped).
  bool Inject(std::vector<uint8_t> packet);
  // Replaces the capture (nullptr removes it).
  void SetCapture(std::shared_ptr<capture> c);

  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override;
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override;
  int BatchSize() const override { return Device->BatchSize(); }
  base::Result<int> MTU() override { return Device->MTU(); }
  base::Result<std::string> Name() override { return Device->Name(); }
  wireguard::Channel<wireguard::TunEvent>& Events() override { return Device->Events(); }
  base::Status Close() override;

  const std::shared_ptr<wireguard::Tun> Device;

 private:
  friend std::shared_ptr<tap> newTap(std::shared_ptr<wireguard::Tun> device);
  void pump();

  // Guards batch_*, inject_ and closed_. Leaf lock: the wrapped device is never called while
  // it is held.
  std::mutex mu_;
  std::condition_variable cv_;
  bool batch_ready_ = false;  // the pump's read waits for a reader ("batches")
  bool acked_ = false;        // the reader handed the buffers back ("ack")
  base::Result<int> batch_result_ = 0;
  std::deque<std::vector<uint8_t>> inject_;
  bool closed_ = false;
  std::once_flag once_;

  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  std::vector<std::span<uint8_t>> bufs_;
  std::vector<size_t> sizes_;
  std::atomic<std::shared_ptr<capture>> capture_;
  std::thread pump_;
};

// Wraps `device` in a tap and starts its pump.
std::shared_ptr<tap> newTap(std::shared_ptr<wireguard::Tun> device);

}  // namespace kelbo::wg
