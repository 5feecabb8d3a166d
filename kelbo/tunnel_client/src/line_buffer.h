// Splits the bytes of a connection into lines. A line longer than the bound is not kept: it is
// reported as too long as soon as it passes the bound and its remaining bytes are skipped up to
// the next newline, so a daemon that never ends a line cannot make the application hold it all.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kelbo::tunnel_client {

class LineBuffer {
 public:
  struct Line {
    bool tooLong = false;  // the line passed the bound; text is empty
    std::string text;      // without its newline (and without a "\r" before it)
  };

  explicit LineBuffer(std::size_t maxLine) : maxLine_(maxLine) {}

  void append(std::string_view bytes);
  // The next whole line, if one is complete.
  std::optional<Line> next();
  // At the end of the stream: the unfinished last line, if any.
  std::optional<Line> finish();

 private:
  std::size_t maxLine_;
  std::string partial_;
  std::deque<Line> ready_;
  bool skipping_ = false;  // inside a line already reported as too long
};

}  // namespace kelbo::tunnel_client
