// One session's transport keys. A peer holds up to three: the previous (still accepted
// while packets in flight drain), the current (used to send), and the next (a responder's
// fresh session, used once the initiator has proved it has the keys by sending on it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kelbo-engine/wireguard/crypto.h"
#include "kelbo-engine/wireguard/replay.h"

namespace kelbo::wireguard {

struct Keypair {
  Key send{};
  Key recv{};
  std::atomic<uint64_t> send_nonce{0};
  ReplayFilter replay;  // touched only by the owning peer's sequential receiver
  std::chrono::steady_clock::time_point created{};
  bool initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  ~Keypair() {
    Wipe(send);
    Wipe(recv);
  }
};

}  // namespace kelbo::wireguard
