// The four message types on the wire and their sizes. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelbo::wireguard {

inline constexpr uint32_t kMessageInitiationType = 1;
inline constexpr uint32_t kMessageResponseType = 2;
inline constexpr uint32_t kMessageCookieReplyType = 3;
inline constexpr uint32_t kMessageTransportType = 4;

inline constexpr size_t kMessageInitiationSize =
    148;  // type 4, sender 4, ephemeral 32, static 48, timestamp 28, macs 32
inline constexpr size_t kMessageResponseSize =
    92;  // type 4, sender 4, receiver 4, ephemeral 32, empty 16, macs 32
inline constexpr size_t kMessageCookieReplySize = 64;  // type 4, receiver 4, nonce 24, cookie 32
inline constexpr size_t kMessageTransportHeaderSize = 16;  // type 4, receiver 4, counter 8
inline constexpr size_t kMessageTransportSize = kMessageTransportHeaderSize + 16;  // + tag
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportSize;

// Offsets inside the messages.
inline constexpr size_t kOffsetSender = 4;
inline constexpr size_t kOffsetReceiver = 8;  // response
inline constexpr size_t kOffsetTransportReceiver = 4;
inline constexpr size_t kOffsetTransportCounter = 8;
inline constexpr size_t kOffsetCookieReceiver = 4;

// Room for the transport header, a packet and the tag in one pooled buffer; a packet larger
// than this is dropped and counted.
inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr size_t kMaxContentSize = kMaxMessageSize - kMessageTransportSize;
inline constexpr size_t kPaddingMultiple = 16;

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32;
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The message type, or 0 when the datagram's length does not fit its type (or it has none).
inline uint32_t ClassifyMessage(const uint8_t* p, size_t n) {
  if (n < 4) return 0;
  const uint32_t type = LoadLe32(p);
  switch (type) {
    case kMessageInitiationType:
      return n == kMessageInitiationSize ? type : 0;
    case kMessageResponseType:
      return n == kMessageResponseSize ? type : 0;
    case kMessageCookieReplyType:
      return n == kMessageCookieReplySize ? type : 0;
    case kMessageTransportType:
      return n >= kMessageTransportSize ? type : 0;
    default:
      return 0;
  }
}

}  // namespace kelbo::wireguard
