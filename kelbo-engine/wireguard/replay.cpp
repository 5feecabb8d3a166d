/*
 * Keeps one bit per counter in a ring of 64-bit blocks, so that a counter is accepted once between
 * resets and nothing is shifted as the highest one rises.
 */
#include "kelbo-engine/wireguard/replay.h"

namespace kelbo::wireguard {

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / kBlockBits;
  if (counter + 1 > last_) {
    // Moving forward: clear the blocks the window slides over.
    const uint64_t current = (last_ == 0) ? 0 : (last_ - 1) / kBlockBits;
    // Example: last_ 65 means counter 64, in block 1; counter 200 is in block 3, so diff is 2 and
    // blocks 2 and 3 are cleared.
    uint64_t diff = (last_ == 0) ? block + 1 : block - current;
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (uint64_t i = 1; i <= diff; ++i) {
      ring_[(current + i) & (kRingBlocks - 1)] = 0;
    }
    if (last_ == 0) ring_[block & (kRingBlocks - 1)] = 0;
    last_ = counter + 1;
  } else if (last_ - 1 - counter > kWindowSize) {
    return false;
  }
  uint64_t& word = ring_[block & (kRingBlocks - 1)];
  const uint64_t bit = uint64_t{1} << (counter & (kBlockBits - 1));
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace kelbo::wireguard
