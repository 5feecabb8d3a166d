/*
 * Builds and parses WebSocket frames, each holding one whole message. BufReader keeps unread bytes
 * between start_ and end_ and refills from its source when they run out; wsReadInto takes a frame
 * from it piece by piece, while FrameBuffered only looks at what is already there. In the other
 * direction, AppendFrame writes header, mask and masked payload onto the end of a vector.
 */
#include "kelbo-engine/ladder/ws_frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kelbo::ladder {

namespace {
constexpr uint8_t kFinalBit = 0x80;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kOpcodeMask = 0x0F;
constexpr uint8_t kLenMask = 0x7F;
constexpr uint8_t kLen16 = 126;
constexpr uint8_t kLen64 = 127;
constexpr size_t kMaxShortLen = 125;
constexpr size_t kMax16Len = 65535;

// out = in ^ mask, eight bytes at a time: a byte at a time is most of a frame's cost.
void ApplyMask(uint8_t* out, const uint8_t* in, size_t n, const std::array<uint8_t, 4>& mask) {
  // The mask is laid out twice in a word by memcpy, so the result does not depend on byte order.
  // The tail starts at a multiple of 8 and stays in step: for n = 11, one word covers bytes 0 to
  // 7, then bytes 8 to 10 use mask[0] to mask[2]. `out` may be the same buffer as `in`.
  uint32_t m4 = 0;
  std::memcpy(&m4, mask.data(), sizeof m4);
  const uint64_t m8 = uint64_t{m4} | uint64_t{m4} << 32;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, in + i, sizeof w);
    w ^= m8;
    std::memcpy(out + i, &w, sizeof w);
  }
  for (; i < n; ++i) out[i] = in[i] ^ mask[i % 4];
}
}  // namespace

// Makes one read into the space behind the unread bytes. Callers must leave room: ReadFull calls
// it only when empty, and ReadLine refuses a full buffer first.
base::Status BufReader::Fill(const base::Context& ctx) {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = src_.Read(ctx, std::span<uint8_t>(buf_).subspan(end_));
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  return {};
}

base::Status BufReader::ReadFull(const base::Context& ctx, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (start_ == end_) {
      start_ = end_ = 0;
      auto st = Fill(ctx);
      if (!st) {
        // An end before the first byte is passed on as EndOfStream; after some bytes it is a
        // cut-off message and loses that mark.
        if (got > 0 && st.error().Is<EndOfStream>()) return base::Fail("unexpected EOF");
        return st;
      }
    }
    size_t n = std::min(out.size() - got, end_ - start_);
    std::memcpy(out.data() + got, buf_.data() + start_, n);
    start_ += n;
    got += n;
  }
  return {};
}

base::Result<std::string> BufReader::ReadLine(const base::Context& ctx) {
  size_t scanned = start_;
  for (;;) {
    auto* nl = static_cast<uint8_t*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (nl != nullptr) {
      size_t at = static_cast<size_t>(nl - buf_.data());
      std::string line(reinterpret_cast<const char*>(buf_.data() + start_), at - start_);
      start_ = at + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // A line that fills the whole buffer without a newline can never be completed, which caps its
    // length at the buffer's size.
    if (start_ == 0 && end_ == buf_.size()) return base::Fail("the answer's header is too long");
    size_t pending = end_ - start_;
    auto st = Fill(ctx);
    if (!st) {
      if (st.error().Is<EndOfStream>() && pending > 0) return base::Fail("unexpected EOF");
      return std::unexpected(st.error());
    }
    // With start_ at 100 and end_ at 130, the 30 searched bytes now lie at 0 to 29, so the search
    // goes on at 30.
    scanned = pending;  // Fill moved the pending bytes to the front
  }
}

std::vector<uint8_t> wsFrame(uint8_t opcode, std::span<const uint8_t> payload,
                             base::RandomSource& rnd) {
  std::vector<uint8_t> f;
  // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
  f.reserve(payload.size() + 14);
  AppendFrame(f, opcode, payload, rnd);
  return f;
}

void AppendFrame(std::vector<uint8_t>& f, uint8_t opcode, std::span<const uint8_t> payload,
                 base::RandomSource& rnd) {
  std::array<uint8_t, 4> mask{};
  rnd.Fill(mask);
  AppendFrame(f, opcode, payload, mask);
}

// Earlier contents of `f` are kept, so several frames can be gathered for one write. `payload`
// must not point into `f`, because growing the vector may move its memory.
void AppendFrame(std::vector<uint8_t>& f, uint8_t opcode, std::span<const uint8_t> payload,
                 const std::array<uint8_t, 4>& mask) {
  f.push_back(static_cast<uint8_t>(kFinalBit | (opcode & kOpcodeMask)));
  const uint64_t n = payload.size();
  // The shortest form that fits is used: 125 bytes give the single byte 0xFD, while 300 bytes give
  // 0xFE, 0x01, 0x2C, high byte first.
  if (n <= kMaxShortLen) {
    f.push_back(static_cast<uint8_t>(kMaskBit | n));
  } else if (n <= kMax16Len) {
    f.push_back(kMaskBit | kLen16);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(kMaskBit | kLen64);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(n >> shift));
  }
  f.insert(f.end(), mask.begin(), mask.end());
  size_t base = f.size();
  f.resize(base + payload.size());
  ApplyMask(f.data() + base, payload.data(), payload.size(), mask);
}

// Consumes nothing. True means that wsRead can take the next frame without waiting for the source.
// A masked frame with 5 payload bytes needs 2 + 4 + 5 = 11 bytes.
bool FrameBuffered(const BufReader& br) {
  const std::span<const uint8_t> b = br.Buffered();
  if (b.size() < 2) return false;
  uint64_t len = b[1] & kLenMask;
  size_t at = 2;
  if (len == kLen16) {
    if (b.size() < 4) return false;
    len = (uint64_t{b[2]} << 8) | b[3];
    at = 4;
  } else if (len == kLen64) {
    if (b.size() < 10) return false;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | b[i];
    at = 10;
  }
  if ((b[1] & kMaskBit) != 0) at += 4;
  // A length no frame may have is left to wsRead to refuse.
  return len <= kMaxFramePayload && b.size() >= at && b.size() - at >= len;
}

base::Result<Frame> wsRead(BufReader& br, const base::Context& ctx) {
  Frame f;
  if (auto st = wsReadInto(br, ctx, f); !st) return std::unexpected(st.error());
  return f;
}

base::Status wsReadInto(BufReader& br, const base::Context& ctx, Frame& f) {
  std::array<uint8_t, 2> head{};
  // Read directly and not through read_more, so an end of stream between two frames still reaches
  // the caller as a clean one.
  if (auto st = br.ReadFull(ctx, head); !st) return std::unexpected(st.error());
  const bool final_frame = (head[0] & kFinalBit) != 0;
  const uint8_t opcode = head[0] & kOpcodeMask;
  if (!final_frame || opcode == kOpContinuation) return base::Fail("message is fragmented");

  // From here on the frame has begun: running out of bytes is never a clean end.
  auto read_more = [&](std::span<uint8_t> out) -> base::Status {
    auto st = br.ReadFull(ctx, out);
    if (!st && st.error().Is<EndOfStream>()) return base::Fail("unexpected EOF");
    return st;
  };

  uint64_t len = head[1] & kLenMask;
  if (len == kLen16) {
    std::array<uint8_t, 2> ext{};
    if (auto st = read_more(ext); !st) return std::unexpected(st.error());
    len = (uint64_t{ext[0]} << 8) | ext[1];
  } else if (len == kLen64) {
    std::array<uint8_t, 8> ext{};
    if (auto st = read_more(ext); !st) return std::unexpected(st.error());
    len = 0;
    for (uint8_t b : ext) len = (len << 8) | b;
  }
  // Checked before the resize below, so a length claimed by the peer cannot cause a huge
  // allocation.
  if (len > kMaxFramePayload) {
    return base::Fail("message of " + std::to_string(len) + " bytes is longer than a datagram");
  }
  std::array<uint8_t, 4> mask{};
  const bool masked = (head[1] & kMaskBit) != 0;
  if (masked) {
    if (auto st = read_more(mask); !st) return std::unexpected(st.error());
  }
  f.opcode = opcode;
  // A Frame passed in again can reuse its payload's memory. After a failure here the payload may
  // be only partly filled, so use it only on success.
  f.payload.resize(static_cast<size_t>(len));
  if (auto st = read_more(f.payload); !st) return st;
  if (masked) ApplyMask(f.payload.data(), f.payload.data(), f.payload.size(), mask);
  return {};
}

}  // namespace kelbo::ladder
