// Fuzzes what a bridge node sends back: the answer to the WebSocket upgrade and, after an
// accepted one, the frames, read through the same buffered reader the bridge uses, with the
// bytes arriving in pieces of varying sizes. The input is the byte stream as sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kelbo-engine/ladder/upgrade.h"
#include "kelbo-engine/ladder/ws_frame.h"

namespace {

using namespace kelbo;

// The key every seed's "Sec-WebSocket-Accept" answers.
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

class Pieces : public ladder::ByteSource {
 public:
  explicit Pieces(std::string_view data)
      : data_(data), state_(static_cast<uint32_t>(data.size()) | 1) {}

  base::Result<size_t> Read(const base::Context&, std::span<uint8_t> buf) override {
    if (data_.empty()) return base::Fail(base::Error::With(ladder::EndOfStream{}, "EOF"));
    state_ = state_ * 1103515245u + 12345u;
    const size_t n = std::min({data_.size(), buf.size(), size_t{1} + (state_ >> 16) % 700});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  uint32_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ctx = base::Context::Background();
  Pieces src(std::string_view(reinterpret_cast<const char*>(data), size));
  ladder::BufReader br(src);
  auto st = ladder::ReadUpgradeAnswer(ctx, br, kKey);
  if (!st) {
    if (st.error().message().empty()) __builtin_trap();
    return 0;
  }
  for (;;) {
    auto f = ladder::wsRead(br, ctx);
    if (!f) {
      if (f.error().message().empty()) __builtin_trap();
      break;
    }
    if (f->payload.size() > ladder::kMaxFramePayload || f->opcode > 0xF) __builtin_trap();
  }
  return 0;
}
