// MAC1/MAC2 and cookie replies. The checker guards our handshake processing (its keys derive
// from our own public key); each peer's generator stamps the MACs on what we send to that
// peer and takes the cookies that peer gives us.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

#include "kelbo-engine/wireguard/crypto.h"
#include "kelbo-engine/wireguard/timers.h"

namespace kelbo::wireguard {

// Bytes of a handshake message covered by MAC1 (everything before it) and MAC2.
inline size_t Mac1Offset(size_t msg_size) { return msg_size - 2 * kMacSize; }
inline size_t Mac2Offset(size_t msg_size) { return msg_size - kMacSize; }

class CookieChecker {
 public:
  explicit CookieChecker(const TimerConfig* timers) : timers_(timers) {}
  void Init(const Key& our_public);  // zero key: checks nothing (no private key yet)

  bool CheckMac1(std::span<const uint8_t> msg) const;
  // MAC2 against the cookie of `src` (address + port bytes).
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> src);
  // A cookie reply to `msg` (an initiation or response whose MAC1 was valid) from `src`.
  bool CreateReply(std::array<uint8_t, 64>& reply, std::span<const uint8_t> msg,
                   uint32_t receiver_index, std::span<const uint8_t> src);

 private:
  Mac CookieFor(std::span<const uint8_t> src);  // takes mu_

  const TimerConfig* timers_;
  mutable std::mutex mu_;  // leaf lock
  Key mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  std::chrono::steady_clock::time_point secret_set_{};
  bool enabled_ = false;
};

class CookieGenerator {
 public:
  explicit CookieGenerator(const TimerConfig* timers) : timers_(timers) {}
  void Init(const Key& peer_public);

  // Fills MAC1 and MAC2 of an outgoing handshake message in place.
  void AddMacs(std::span<uint8_t> msg);
  // Takes the cookie from a reply to the last message we stamped; false when it does not
  // authenticate.
  bool ConsumeReply(std::span<const uint8_t> reply);

 private:
  const TimerConfig* timers_;
  std::mutex mu_;  // leaf lock
  Key mac1_key_{};
  Key cookie_key_{};
  Mac cookie_{};
  std::chrono::steady_clock::time_point cookie_set_{};
  bool have_cookie_ = false;
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
};

}  // namespace kelbo::wireguard
