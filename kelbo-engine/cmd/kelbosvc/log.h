// The daemon's file log vpn2.log, with one older copy kept as vpn2.log.1. It is also the
// engine's logger, so every line of the daemon lands in one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/logx/logger.h"

namespace kelbo::svc {

class FileLog {
 public:
  static constexpr int64_t kRotateAbove = 4 * 1024 * 1024;

  // `now` gives the time stamped on each line (UTC); injectable for tests.
  explicit FileLog(std::filesystem::path path,
                   std::function<std::chrono::system_clock::time_point()> now = {});
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  base::Status Open();
  // Writes one line; never fails its caller (a line that cannot be written is lost).
  void Line(logx::Level level, const std::string& text);
  // The last `max` bytes of the log, reaching into the older copy when the current one is short.
  std::string Tail(int64_t max);
  void Close();

  // A Logger whose lines go to this file.
  logx::Logger AsLogger();
  const std::filesystem::path& path() const { return path_; }

 private:
  base::Status OpenLocked();

  std::mutex mu_;  // innermost lock of the daemon: nothing else is taken while it is held
  std::filesystem::path path_;
  std::function<std::chrono::system_clock::time_point()> now_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// Formats the time of a log line: 2006-01-02T15:04:05.000Z.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

}  // namespace kelbo::svc
