#include "kelbo/core/platform/shell_log.h"

#include <cstdio>
#include <string>

namespace kelbo::app {

namespace {
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void shellLog(std::string_view message) {
  try {
    if (Sink()) {
      Sink()(message);
      return;
    }
    // Until the diagnostic log is linked in, lines go to standard error.
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void setShellLogSink(std::function<void(std::string_view)> sink) { Sink() = std::move(sink); }

void setShellLogSinkForTesting(std::function<void(std::string_view)> sink) {
  Sink() = std::move(sink);
}

}  // namespace kelbo::app
