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
}  // namespace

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
    if (start_ == 0 && end_ == buf_.size()) return base::Fail("the answer's header is too long");
    size_t pending = end_ - start_;
    auto st = Fill(ctx);
    if (!st) {
      if (st.error().Is<EndOfStream>() && pending > 0) return base::Fail("unexpected EOF");
      return std::unexpected(st.error());
    }
    scanned = pending;  // Fill moved the pending bytes to the front
  }
}

std::vector<uint8_t> wsFrame(uint8_t opcode, std::span<const uint8_t> payload,
                             base::RandomSource& rnd) {
  std::vector<uint8_t> f;
  f.reserve(payload.size() + 14);
  AppendFrame(f, opcode, payload, rnd);
  return f;
}

void AppendFrame(std::vector<uint8_t>& f, uint8_t opcode, std::span<const uint8_t> payload,
                 base::RandomSource& rnd) {
  f.push_back(static_cast<uint8_t>(kFinalBit | (opcode & kOpcodeMask)));
  const uint64_t n = payload.size();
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
  std::array<uint8_t, 4> mask{};
  rnd.Fill(mask);
  f.insert(f.end(), mask.begin(), mask.end());
  size_t base = f.size();
  f.resize(base + payload.size());
  for (size_t i = 0; i < payload.size(); ++i) f[base + i] = payload[i] ^ mask[i % 4];
}

base::Result<Frame> wsRead(BufReader& br, const base::Context& ctx) {
  std::array<uint8_t, 2> head{};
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
  if (len > kMaxFramePayload) {
    return base::Fail("message of " + std::to_string(len) + " bytes is longer than a datagram");
  }
  std::array<uint8_t, 4> mask{};
  const bool masked = (head[1] & kMaskBit) != 0;
  if (masked) {
    if (auto st = read_more(mask); !st) return std::unexpected(st.error());
  }
  Frame f;
  f.opcode = opcode;
  f.payload.resize(static_cast<size_t>(len));
  if (auto st = read_more(f.payload); !st) return std::unexpected(st.error());
  if (masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
  }
  return f;
}

}  // namespace kelbo::ladder
