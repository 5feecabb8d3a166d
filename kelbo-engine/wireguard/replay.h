// The sliding window that refuses replayed transport counters. The window remembers the
// last kWindowSize counters below the highest one seen; anything older is refused.
#pragma once

#include <array>
#include <cstdint>

namespace kelbo::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;                             // a power of two
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 8128 counters

  void Reset();
  // True when `counter` is new (then it is recorded) and below `limit`; false for a
  // replay, a counter too far behind the window, or one at or past the limit.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;  // one past the highest counter accepted
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace kelbo::wireguard
