/*
 * Stamps, checks and answers handshake messages that end in two MACs, with MAC1 first and MAC2
 * last. AddMacs writes both on the sending side, and CheckMac1 and CheckMac2 recompute them on the
 * receiving side. CreateReply seals a cookie for the sender's address, and ConsumeReply opens it
 * so that later AddMacs calls can fill MAC2. The cookie is itself a MAC of the source bytes under
 * a rotating secret, so the checker stores nothing per sender.
 */
#include "kelbo-engine/wireguard/cookie.h"

#include <cstring>
#include <string_view>

#include "kelbo-engine/wireguard/messages.h"

namespace kelbo::wireguard {
namespace {

// Different labels turn one public key into two unrelated keys, one for MAC1 and one for sealing
// cookies.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

ByteSpan Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

void CookieChecker::Init(const Key& our_public) {
  std::lock_guard lk(mu_);
  enabled_ = !IsZero(our_public);
  if (!enabled_) return;
  mac1_key_ = Hash({Str(kLabelMac1), our_public});
  cookie_key_ = Hash({Str(kLabelCookie), our_public});
  // Forces CookieFor to draw a new secret, so cookies issued before this call stop verifying.
  secret_set_ = {};
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  std::lock_guard lk(mu_);
  // The size check keeps the unsigned subtraction in Mac1Offset from wrapping. With 16-byte MACs,
  // a 148-byte message has MAC1 at 116 and MAC2 at 132.
  if (!enabled_ || msg.size() < 2 * kMacSize) return false;
  const size_t off = Mac1Offset(msg.size());
  const Mac mac = KeyedMac(mac1_key_, msg.first(off));
  return Equal(mac, msg.subspan(off, kMacSize));
}

Mac CookieChecker::CookieFor(std::span<const uint8_t> src) {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  // The default time point means no secret yet. It needs its own test because a steady clock may
  // start near zero, where the age test would not fire.
  if (secret_set_ == std::chrono::steady_clock::time_point{} ||
      now - secret_set_ > timers_->cookie_refresh_time) {
    RandomBytes(secret_);
    secret_set_ = now;
  }
  return KeyedMac(secret_, src);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  if (msg.size() < 2 * kMacSize) return false;
  Mac cookie = CookieFor(src);
  const size_t off = Mac2Offset(msg.size());
  const Mac mac = KeyedMac(cookie, msg.first(off));
  Wipe(cookie);
  return Equal(mac, msg.subspan(off, kMacSize));
}

bool CookieChecker::CreateReply(std::array<uint8_t, 64>& reply, std::span<const uint8_t> msg,
                                uint32_t receiver_index, std::span<const uint8_t> src) {
  if (msg.size() < 2 * kMacSize) return false;
  Mac cookie = CookieFor(src);
  Key key;
  {
    // Locked only after CookieFor has returned, since that takes the same non-recursive mutex.
    std::lock_guard lk(mu_);
    key = cookie_key_;
  }
  StoreLe32(reply.data(), kMessageCookieReplyType);
  StoreLe32(reply.data() + kOffsetCookieReceiver, receiver_index);
  uint8_t* nonce = reply.data() + 8;
  RandomBytes(std::span<uint8_t>(nonce, kXNonceSize));
  // Using MAC1 as associated data ties the reply to this one message; ConsumeReply passes its
  // saved last_mac1_ to match.
  const auto mac1 = msg.subspan(Mac1Offset(msg.size()), kMacSize);
  const bool ok =
      XAeadSeal(reply.data() + 8 + kXNonceSize, key, ByteSpan(nonce, kXNonceSize), cookie, mac1);
  Wipe(cookie);
  Wipe(key);
  return ok;
}

void CookieGenerator::Init(const Key& peer_public) {
  std::lock_guard lk(mu_);
  mac1_key_ = Hash({Str(kLabelMac1), peer_public});
  cookie_key_ = Hash({Str(kLabelCookie), peer_public});
  have_cookie_ = false;
  have_last_mac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  std::lock_guard lk(mu_);
  const size_t off1 = Mac1Offset(msg.size());
  const Mac mac1 = KeyedMac(mac1_key_, msg.first(off1));
  std::memcpy(msg.data() + off1, mac1.data(), kMacSize);
  last_mac1_ = mac1;
  have_last_mac1_ = true;
  // MAC2 also covers the MAC1 bytes, so MAC1 must already be in the message here.
  const size_t off2 = Mac2Offset(msg.size());
  const auto now = std::chrono::steady_clock::now();
  if (have_cookie_ && now - cookie_set_ < timers_->cookie_refresh_time) {
    const Mac mac2 = KeyedMac(cookie_, msg.first(off2));
    std::memcpy(msg.data() + off2, mac2.data(), kMacSize);
  } else {
    std::memset(msg.data() + off2, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply) {
  if (reply.size() != kMessageCookieReplySize) return false;
  std::lock_guard lk(mu_);
  if (!have_last_mac1_) return false;
  Mac cookie;
  const ByteSpan nonce = reply.subspan(8, kXNonceSize);
  const ByteSpan sealed = reply.subspan(8 + kXNonceSize, kMacSize + kAeadTagSize);
  // Opens into a local, so a forged reply leaves the current cookie untouched.
  if (!XAeadOpen(cookie.data(), cookie_key_, nonce, sealed, last_mac1_)) return false;
  cookie_ = cookie;
  Wipe(cookie);
  cookie_set_ = std::chrono::steady_clock::now();
  have_cookie_ = true;
  return true;
}

}  // namespace kelbo::wireguard
