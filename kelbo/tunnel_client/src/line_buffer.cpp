/*
 * Cuts the bytes it is given at each '\n': append() gathers an unfinished line in partial_ and
 * queues finished and overlong ones in ready_, from which next() takes them in order. finish()
 * belongs after the last append() and hands out what is still queued before the unfinished rest.
 */
#include "kelbo/tunnel_client/src/line_buffer.h"

namespace kelbo::tunnel_client {

namespace {
std::string stripCarriageReturn(std::string s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}
}  // namespace

void LineBuffer::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    if (skipping_) {
      if (nl == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(nl + 1);
      continue;
    }
    const std::size_t piece = nl == std::string_view::npos ? bytes.size() : nl;
    // A '\r' still counts here, as it is stripped later: with maxLine_ 4, "1234\n" fits but
    // "1234\r\n" is too long (5 > 4).
    if (partial_.size() + piece > maxLine_) {
      partial_.clear();
      ready_.push_back(Line{true, {}});
      if (nl == std::string_view::npos) {
        skipping_ = true;
        return;
      }
      bytes.remove_prefix(nl + 1);
      continue;
    }
    partial_.append(bytes.substr(0, piece));
    if (nl == std::string_view::npos) return;
    ready_.push_back(Line{false, stripCarriageReturn(std::move(partial_))});
    partial_.clear();
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<LineBuffer::Line> LineBuffer::next() {
  if (ready_.empty()) return std::nullopt;
  Line l = std::move(ready_.front());
  ready_.pop_front();
  return l;
}

std::optional<LineBuffer::Line> LineBuffer::finish() {
  if (auto l = next()) return l;
  skipping_ = false;
  if (partial_.empty()) return std::nullopt;
  Line l{false, stripCarriageReturn(std::move(partial_))};
  partial_.clear();
  return l;
}

}  // namespace kelbo::tunnel_client
