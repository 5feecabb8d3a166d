// Telemetry: lines about the daemon's connections, appended to telemetry.jsonl so that nothing is
// lost while the service is out of reach, and sent in batches that leave the buffer only once
// the service has taken them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/rate_limit.h"
#include "kelbo-engine/lockfile/file_lock.h"
#include "kelbo-engine/logx/logger.h"

namespace kelbo::telemetry {

inline constexpr size_t kMaxBufferedLines = 2000;
inline constexpr size_t kMaxBatch = 500;
// The same bounds in bytes: the device's own buffer file, the file of the lines that callers
// on the daemon's socket handed over, one batch as the service receives it, and one line (a
// longer one is dropped at once: it could never be sent).
inline constexpr size_t kMaxBufferedBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxCallerBytes = 1024 * 1024;
inline constexpr size_t kMaxBatchBytes = 256 * 1024;
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// A file that an append takes over its bytes is cut to this share of them (and to its lines),
// so that a stream of appends rewrites it once per chunk rather than on every line.
inline constexpr size_t kTrimToPercent = 80;
// An attempt line's error text in the daemon's log, when the attempt came from outside.
inline constexpr size_t kMaxLoggedOutsideText = 200;

// One ladder step as the attempt line carries it.
struct Trace {
  std::string NodeID;
  int64_t Port = 0;
  std::string Path;       // "wg" or "tls"
  std::string Transport;  // "tcp" for a TLS step; left out when empty
  std::string Result;
  base::OrderedJson ToJson() const;
};

struct AttemptEndpoint {
  std::string NodeID;
  int64_t Port = 0;
  std::string Transport;
  std::string Path;
};

// The summary of one connect attempt.
struct AttemptLine {
  std::string LineID;  // filled by the recorder when empty
  std::string AttemptID;
  double Ts = 0;  // unix seconds; the recorder stamps it when 0
  std::string Path;
  std::string PathChoiceReason;
  std::optional<AttemptEndpoint> Endpoint;
  std::string Outcome;
  std::optional<std::vector<Trace>> LadderTrace;  // absent is written as []
  int64_t CatalogVersion = 0;
  bool RefreshedCatalogAndRetried = false;
  int64_t HandshakeRetries = 0;
  std::optional<double> EstablishedAt;
  std::optional<bool> Alive60s;
  std::string NetworkType;
  std::string AppVersion;
  std::string OS;
  std::optional<std::string> Stage;
  std::optional<std::string> ErrorCode;
  std::optional<std::string> ErrorText;
  bool KillSwitch = false;
  bool Stealth = false;

  base::OrderedJson ToJson() const;
  // Reads a line back (the open-attempt sweep); keys that are missing keep their defaults.
  static base::Result<AttemptLine> FromJson(const base::OrderedJson& j);
};

// While one lives on a thread, the lines that thread appends came from a caller on the daemon's
// socket (a note, an attempt of the application's own). They go to a file of their own,
// telemetry-callers.jsonl, with its own bounds, and are sent after the device's own lines: any
// local user may hand lines over, and none of them may push out or hold back the device's.
class CallerLines {
 public:
  CallerLines();
  ~CallerLines();
  CallerLines(const CallerLines&) = delete;
  CallerLines& operator=(const CallerLines&) = delete;
  static bool Active();

 private:
  bool was_;
};

// The buffer files and their cross-process lock. Keeps nothing in memory: the files are the
// buffer. telemetry.jsonl holds the device's own lines, telemetry-callers.jsonl those of
// callers on the daemon's socket; both in the same line format.
class Buffer {
 public:
  Buffer(const std::filesystem::path& state_dir, const logx::Logger& log);

  // Appends one encoded line; never fails toward the caller (a failure drops the line with a
  // warning). A file over its bounds loses its oldest lines, a chunk at a time (kTrimToPercent).
  // Invalid UTF-8 in a text is written as U+FFFD rather than losing the line.
  void Append(const base::OrderedJson& line);
  // Up to n of the oldest lines and kMaxBatchBytes, the device's own first, first trimming
  // each file to its bounds. `more` tells whether lines were left out by either bound.
  std::vector<std::string> Take(size_t n, bool* more = nullptr);
  // Rewrites the files without the given lines (byte-for-byte matches).
  void Remove(const std::vector<std::string>& lines);
  size_t Len();

 private:
  struct File {
    std::filesystem::path path;
    size_t max_bytes;
  };
  std::vector<std::string> ReadLocked(const File& f);
  void WriteLocked(const File& f, const std::vector<std::string>& lines);
  base::Result<lockfile::FileLock::Held> Lock();
  // Keeps the newest lines within the given bounds, rewriting the file when it held more.
  void TrimLocked(const File& f, std::vector<std::string>& lines, size_t max_lines,
                  size_t max_bytes);
  void WarnTrim(size_t count, size_t drop);

  std::filesystem::path dir_;
  File own_;
  File callers_;
  lockfile::FileLock lock_;
  logx::Logger log_;
  // A flood of appends trims on every line: its warning must not flood the log in turn.
  base::LineBudget trim_warnings_{3, std::chrono::minutes(1)};
  base::LineBudget long_line_warnings_{3, std::chrono::minutes(1)};
};

class Recorder {
 public:
  using UploadFn = std::function<base::Result<int>(
      const base::Context&, const std::string& batch_id, const std::vector<std::string>& lines)>;
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  Recorder(Buffer& buffer, std::string app_version, std::string os, logx::Logger log,
           NowFn now = {});

  void SetIncludeAllNetworks(std::function<bool()> fn) { include_all_networks_ = std::move(fn); }
  void SetUpload(UploadFn fn) { upload_ = std::move(fn); }

  void Lifecycle(const std::string& event, const std::string& started_by, const std::string& reason,
                 const std::string& session_id, int64_t uptime_sec);
  void LifecycleOf(bool include_all_networks, const std::string& event,
                   const std::string& started_by, const std::string& reason, int64_t uptime_sec,
                   const std::string& session_id);
  void Logf(const std::string& name, const std::map<std::string, std::string>& params = {});
  void Mem(uint64_t footprint, uint64_t available, int64_t uptime_sec, uint64_t rx, uint64_t tx,
           const std::string& session_id);
  // Where an attempt's texts come from: the engine's own, or a caller on the daemon's socket,
  // whose texts are cut short in the log line and whose log lines are rate-limited so that a
  // flood cannot rotate the log's history away (the telemetry line is written either way).
  enum class Source { kEngine, kOutside };
  AttemptLine Attempt(AttemptLine a, Source source = Source::kEngine);
  // Sends the buffer in batches; returns the lines sent, or the error with the count so far.
  struct FlushResult {
    int sent = 0;
    std::optional<base::Error> error;
  };
  FlushResult Flush(const base::Context& ctx);

 private:
  double NowTs() const;
  std::string NewLineID() const;

  Buffer& buffer_;
  std::string app_version_;
  std::string os_;
  logx::Logger log_;
  NowFn now_;
  std::function<bool()> include_all_networks_;
  UploadFn upload_;
  base::LineBudget outside_lines_{20, std::chrono::seconds(3)};
};

// Unix seconds with millisecond precision, fractions below a millisecond dropped.
double UnixMillisTs(std::chrono::system_clock::time_point t);

}  // namespace kelbo::telemetry
