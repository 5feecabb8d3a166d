// Fuzzes the daemon's HTTP/1.1 answer reader (status line, headers, interim heads,
// Content-Length, chunked framing, the body cap) with the answer bytes arriving in pieces of
// varying sizes, as a TLS connection would hand them over. The input is the answer as sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelbo-engine/hub/http_answer.h"

namespace {

using namespace kelbo;

// The answer in pieces whose sizes follow a small generator seeded by the input's length, so
// that one input always splits the same way.
class Pieces : public hub::AnswerStream {
 public:
  explicit Pieces(std::string_view data)
      : data_(data), state_(static_cast<uint32_t>(data.size()) | 1) {}

  base::Result<bool> ReadMore(std::string& out, std::chrono::steady_clock::time_point,
                              const char*) override {
    if (data_.empty()) return false;
    state_ = state_ * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(data_.size(), 1 + (state_ >> 16) % 600);
    out.append(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view data_;
  uint32_t state_;
};

void Check(std::string_view data, const std::string& method, size_t cap) {
  Pieces in(data);
  bool head_done = false;
  auto resp =
      hub::ReadAnswer(in, method, std::chrono::steady_clock::time_point::max(), cap, head_done);
  if (!resp) {
    if (resp.error().message().empty()) __builtin_trap();
    return;
  }
  if (!head_done) __builtin_trap();
  if (resp->status < 0 || resp->status > 999) __builtin_trap();
  if ((resp->status >= 100 && resp->status < 200) && resp->status != 101) __builtin_trap();
  if (resp->body.size() > cap) __builtin_trap();
  if (resp->body.size() > data.size()) __builtin_trap();
  for (const auto& [name, value] : resp->headers) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The service client's own cap, a cap that the input can pass, and a body-less method.
  Check(text, "GET", 8 * 1024 * 1024);
  Check(text, "POST", 1 + size % 97);
  Check(text, "HEAD", 8 * 1024 * 1024);
  return 0;
}
