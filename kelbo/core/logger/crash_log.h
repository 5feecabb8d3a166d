// The application's one diagnostic log, kelbo_diag.log in the application's data directory:
// one line per event, "<local time>  <message>". Lines written before the file is known are
// held (up to 1000); init() opens the file once per process, trims it when it has grown too
// large, writes the start banner and installs the error hooks. Nothing here ever throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo/toolkit/future.h"

namespace kelbo::core {

class CrashLog {
 public:
  static constexpr const char* kFileName = "kelbo_diag.log";
  static constexpr std::size_t kMaxPendingLines = 1000;
  static constexpr std::uintmax_t kTrimAboveBytes = 2097152;
  static constexpr std::size_t kKeepCharacters = 1048576;

  // Appends one line: to the file once it is set (synchronously, so lines keep call order),
  // before that to the pending lines while fewer than 1000 are held.
  static void write(std::string_view message);

  // Runs its work on the first call only; later calls complete at once. Never fails.
  static toolkit::Future<void> init();

  // The log file's path; none until init() has written the banner.
  static std::optional<std::string> path();
  // The path with "_native" before the file name's extension.
  static std::optional<std::string> nativePath();
  // The files to share: the log, then the native log and each attached log that exists.
  static std::vector<std::string> paths();
  // The log file's size in bytes; 0 when unset, missing or unreadable.
  static std::int64_t sizeBytes();

  // Adds a file to share beside the log (once).
  static void attachExtraLog(std::string path);
  // Registers work to run before the logs are shared.
  static void addBeforeShare(std::function<toolkit::Future<void>()> hook);
  // Runs every registered hook in order, each capped at 20 s; a failing or late hook is logged
  // and the next one runs. Never fails.
  static toolkit::Future<void> refreshBeforeShare();

  // Routes uncaught errors and UI-framework errors into the log. `reportAsHandled` decides
  // whether the default report on standard error runs as well (it does when false).
  static void captureUncaughtErrors(bool reportAsHandled);

  // Local time in the log's form: 2024-05-01T12:34:56.789, plus three more digits of
  // microseconds when they are not zero.
  static std::string timestamp();

  // Forgets all state and restores the default error handlers. Tests only.
  static void resetForTesting();
};

}  // namespace kelbo::core
