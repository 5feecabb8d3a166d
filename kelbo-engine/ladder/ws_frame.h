// The WebSocket framing the bridge speaks: masked single frames out, single frames in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/random.h"

namespace kelbo::ladder {

inline constexpr uint8_t kOpContinuation = 0x0;
inline constexpr uint8_t kOpText = 0x1;
inline constexpr uint8_t kOpBinary = 0x2;
inline constexpr uint8_t kOpClose = 0x8;
inline constexpr uint8_t kOpPing = 0x9;
inline constexpr uint8_t kOpPong = 0xA;

// A frame carries at most one datagram.
inline constexpr uint64_t kMaxFramePayload = 65535;

// Marks the error of a stream that ended cleanly (no more bytes).
struct EndOfStream {};

// A stream of bytes that blocks until the context ends.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte; an ended stream is an error carrying EndOfStream.
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf) = 0;
};

// A buffered reader over a ByteSource. Bytes that arrive after the upgrade answer stay in
// the buffer and are read as frames.
class BufReader {
 public:
  static constexpr size_t kSize = 32768;

  explicit BufReader(ByteSource& src) : src_(src), buf_(kSize) {}

  // Fills `out` completely. Running out of bytes before the first one is an EndOfStream
  // error; running out after some were read is "unexpected EOF".
  base::Status ReadFull(const base::Context& ctx, std::span<uint8_t> out);
  // One line ending in "\n", without it and without a "\r" before it. A line that does not
  // fit the buffer is refused.
  base::Result<std::string> ReadLine(const base::Context& ctx);
  // The bytes read from the source and not yet taken, without waiting for more.
  std::span<const uint8_t> Buffered() const {
    return std::span<const uint8_t>(buf_).subspan(start_, end_ - start_);
  }

 private:
  base::Status Fill(const base::Context& ctx);

  ByteSource& src_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// One whole frame: final bit, opcode, masked length and a fresh mask from `rnd`.
std::vector<uint8_t> wsFrame(uint8_t opcode, std::span<const uint8_t> payload,
                             base::RandomSource& rnd = base::CryptoRandom());
// The same frame appended to `out`, so that several frames can go out in one write.
void AppendFrame(std::vector<uint8_t>& out, uint8_t opcode, std::span<const uint8_t> payload,
                 base::RandomSource& rnd = base::CryptoRandom());
// The same with a mask drawn by the caller (one draw of random bytes for a batch of frames).
void AppendFrame(std::vector<uint8_t>& out, uint8_t opcode, std::span<const uint8_t> payload,
                 const std::array<uint8_t, 4>& mask);

struct Frame {
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;
};

// Reads one frame. Fragmented frames and frames longer than a datagram are refused.
base::Result<Frame> wsRead(BufReader& br, const base::Context& ctx);
// The same into `f`, whose payload keeps its storage from one frame to the next.
base::Status wsReadInto(BufReader& br, const base::Context& ctx, Frame& f);
// Whether a whole frame already sits in the reader's buffer, so that reading it cannot wait.
bool FrameBuffered(const BufReader& br);

}  // namespace kelbo::ladder
