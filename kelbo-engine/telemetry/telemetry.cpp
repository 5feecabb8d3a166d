/*
 * Turns connection events into JSON lines, keeps them in two files and uploads them in batches.
 * Recorder builds an ordered object per event and hands it to Buffer::Append, which picks the file
 * by the calling thread's CallerLines flag. Flush repeats Take, upload and Remove, so a line
 * leaves its file after the upload callback has accepted the batch; a stop between the last two
 * steps sends the same lines again. Append, Take, Remove and Len each take the file lock
 * themselves, while the methods ending in Locked expect it held. The lock is free during an
 * upload, so appends go on meanwhile.
 */
#include "kelbo-engine/telemetry/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/base/text.h"

namespace kelbo::telemetry {

namespace {
using base::OrderedJson;
// Every buffer operation waits this long at most for another holder of telemetry.lock.
constexpr auto kLockWait = std::chrono::seconds(5);

// Keeps the key in the line with a null value when the text is empty, so "not given" doesn't read
// as a given empty text.
OrderedJson TextOrNull(const std::string& s) {
  return s.empty() ? OrderedJson(nullptr) : OrderedJson(s);
}
template <class T>
OrderedJson OptOrNull(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
}  // namespace

double UnixMillisTs(std::chrono::system_clock::time_point t) {
  // The cast to whole milliseconds comes before the division, which is what drops the finer
  // digits: 1700000000123456 us becomes 1700000000123 ms and then 1700000000.123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

OrderedJson Trace::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["node_id"] = NodeID;
  j["port"] = Port;
  j["path"] = Path;
  if (!Transport.empty()) j["transport"] = Transport;
  j["result"] = Result;
  return j;
}

OrderedJson AttemptLine::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["kind"] = "attempt";
  j["line_id"] = LineID;
  j["attempt_id"] = AttemptID;
  j["ts"] = Ts;
  j["path"] = Path;
  j["path_choice_reason"] = PathChoiceReason;
  if (Endpoint) {
    j["endpoint"] = OrderedJson{{"node_id", Endpoint->NodeID},
                                {"port", Endpoint->Port},
                                {"transport", Endpoint->Transport},
                                {"path", Endpoint->Path}};
  } else {
    j["endpoint"] = nullptr;
  }
  j["outcome"] = Outcome;
  OrderedJson trace = OrderedJson::array();
  if (LadderTrace) {
    for (const auto& t : *LadderTrace) trace.push_back(t.ToJson());
  }
  j["ladder_trace"] = trace;
  j["catalog_version"] = CatalogVersion;
  j["refreshed_catalog_and_retried"] = RefreshedCatalogAndRetried;
  j["handshake_retries"] = HandshakeRetries;
  j["established_at"] = OptOrNull(EstablishedAt);
  j["alive_60s"] = OptOrNull(Alive60s);
  j["network_type"] = NetworkType;
  j["app_version"] = AppVersion;
  j["os"] = OS;
  j["stage"] = OptOrNull(Stage);
  j["error_code"] = OptOrNull(ErrorCode);
  j["error_text"] = OptOrNull(ErrorText);
  j["kill_switch"] = KillSwitch;
  j["stealth"] = Stealth;
  return j;
}

// Fails only when the value is not an object. A key of the wrong type is treated like a missing
// one, so "port":"443" leaves the port at 0. The "kind" key is not checked, so the caller has to
// pick out attempt lines.
base::Result<AttemptLine> AttemptLine::FromJson(const OrderedJson& j) {
  if (!j.is_object()) return base::Fail("telemetry: attempt line is not an object");
  AttemptLine a;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto opt_text = [&](const char* k, std::optional<std::string>& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto integer = [&](const char* k, int64_t& out) {
    // A floating-point number is not an integer here: 3.0 leaves the default in place.
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  auto boolean = [&](const char* k, bool& out) {
    if (auto it = j.find(k); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  text("line_id", a.LineID);
  text("attempt_id", a.AttemptID);
  if (auto it = j.find("ts"); it != j.end() && it->is_number()) a.Ts = it->get<double>();
  text("path", a.Path);
  text("path_choice_reason", a.PathChoiceReason);
  // ToJson writes an absent endpoint as null, which fails the object test and leaves Endpoint
  // empty, so the absence survives a round trip.
  if (auto it = j.find("endpoint"); it != j.end() && it->is_object()) {
    AttemptEndpoint e;
    if (auto f = it->find("node_id"); f != it->end() && f->is_string())
      e.NodeID = f->get<std::string>();
    if (auto f = it->find("port"); f != it->end() && f->is_number_integer())
      e.Port = f->get<int64_t>();
    if (auto f = it->find("transport"); f != it->end() && f->is_string())
      e.Transport = f->get<std::string>();
    if (auto f = it->find("path"); f != it->end() && f->is_string()) e.Path = f->get<std::string>();
    a.Endpoint = e;
  }
  text("outcome", a.Outcome);
  if (auto it = j.find("ladder_trace"); it != j.end() && it->is_array()) {
    std::vector<Trace> steps;
    for (const auto& s : *it) {
      // Elements that are not objects are left out, so the trace read back can be shorter than the
      // array.
      if (!s.is_object()) continue;
      Trace t;
      if (auto f = s.find("node_id"); f != s.end() && f->is_string())
        t.NodeID = f->get<std::string>();
      if (auto f = s.find("port"); f != s.end() && f->is_number_integer())
        t.Port = f->get<int64_t>();
      if (auto f = s.find("path"); f != s.end() && f->is_string()) t.Path = f->get<std::string>();
      if (auto f = s.find("transport"); f != s.end() && f->is_string())
        t.Transport = f->get<std::string>();
      if (auto f = s.find("result"); f != s.end() && f->is_string())
        t.Result = f->get<std::string>();
      steps.push_back(t);
    }
    // An empty array gives a present but empty trace; only a missing or non-array key leaves it
    // absent.
    a.LadderTrace = steps;
  }
  integer("catalog_version", a.CatalogVersion);
  boolean("refreshed_catalog_and_retried", a.RefreshedCatalogAndRetried);
  integer("handshake_retries", a.HandshakeRetries);
  if (auto it = j.find("established_at"); it != j.end() && it->is_number())
    a.EstablishedAt = it->get<double>();
  if (auto it = j.find("alive_60s"); it != j.end() && it->is_boolean())
    a.Alive60s = it->get<bool>();
  text("network_type", a.NetworkType);
  text("app_version", a.AppVersion);
  text("os", a.OS);
  opt_text("stage", a.Stage);
  opt_text("error_code", a.ErrorCode);
  opt_text("error_text", a.ErrorText);
  boolean("kill_switch", a.KillSwitch);
  boolean("stealth", a.Stealth);
  return a;
}

namespace {
// One flag per thread: marking a socket caller's thread does not redirect what other threads
// append at the same time.
thread_local bool t_caller_lines = false;
}  // namespace

// The former value is saved and put back, so scopes nest: when an inner one ends the flag stays
// true until the outer one ends too. Construction and destruction must happen on the same thread,
// since the flag belongs to the thread.
CallerLines::CallerLines() : was_(t_caller_lines) { t_caller_lines = true; }
CallerLines::~CallerLines() { t_caller_lines = was_; }
bool CallerLines::Active() { return t_caller_lines; }

Buffer::Buffer(const std::filesystem::path& state_dir, const logx::Logger& log)
    : dir_(state_dir),
      own_{state_dir / "telemetry.jsonl", kMaxBufferedBytes},
      callers_{state_dir / "telemetry-callers.jsonl", kMaxCallerBytes},
      lock_(state_dir / "telemetry.lock"),
      log_(log.With("telemetry")) {}

base::Result<lockfile::FileLock::Held> Buffer::Lock() {
  return lock_.Lock(base::Context::Background().WithTimeout(kLockWait));
}

// Encodes and measures the line before taking the lock, so a line that is refused touches no file
// and holds up no other process. Each failure ends in a warning and a return, because callers get
// no result to act on.
void Buffer::Append(const OrderedJson& line) {
  std::string text;
  try {
    // A node's raw answer in an error text may hold any bytes: keep the line, mark the bytes.
    text = line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    log_.Warnf("line not encodable: {}", e.what());
    return;
  }
  // Measured without the newline, so a line of exactly 65536 bytes still passes. ReadLocked uses
  // the same bound; the two must agree, or a line accepted here would be skipped there and never
  // sent.
  if (text.size() > kMaxLineBytes) {
    if (long_line_warnings_.Allow()) {
      log_.Warnf("line of {} bytes dropped: a batch takes lines of {} bytes at most", text.size(),
                 kMaxLineBytes);
    }
    return;
  }
  // The flag is read on the appending thread, so a CallerLines scope has to enclose the call
  // itself.
  const File& f = CallerLines::Active() ? callers_ : own_;
  auto held = Lock();
  if (!held) {
    log_.Warnf("buffer lock unavailable, line dropped: {}", held.error().message());
    return;
  }
  if (auto st = lockfile::MkdirAll(dir_, 0700); !st) {
    log_.Warnf("buffer directory: {}", st.error().message());
    return;
  }
  // O_APPEND puts the write at the current end of the file, and mode 0600 keeps a newly created
  // file to its owner.
  int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_.Warnf("buffer not writable, line dropped: open {}: {}", f.path.string(),
               base::ErrnoText(errno));
    return;
  }
  // The newline joins the text first so that line and terminator go out in one write.
  text += '\n';
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  struct stat st {};
  // The size is taken after the write, so it includes the line just added.
  const bool sized = ::fstat(fd, &st) == 0;
  ::close(fd);
  // Any local user can add lines through the socket: the file is kept to its size as it grows,
  // not only when the next flush takes from it, and cut by a chunk at a time so that an append
  // costs one write, not a rewrite. Its lines are counted when it is taken from.
  if (!sized || static_cast<size_t>(st.st_size) <= f.max_bytes) return;
  auto lines = ReadLocked(f);
  // The byte target is lower than the limit that triggered the cut. For the device's file, 4194304
  // * 80 / 100 = 3355443, which leaves about 838 KB of room for appends before the next rewrite.
  TrimLocked(f, lines, kMaxBufferedLines, f.max_bytes * kTrimToPercent / 100);
}

void Buffer::WarnTrim(size_t count, size_t drop) {
  if (trim_warnings_.Allow()) {
    log_.Warnf("buffer holds {} lines → dropping the oldest {}", count, drop);
  }
}

// Cuts the vector together with the file, so a caller can go on using the lines as the file's
// content. When both bounds are already met, nothing is written. The lock must be held from the
// read that filled the vector until this returns, or a line appended in between would be
// overwritten.
void Buffer::TrimLocked(const File& f, std::vector<std::string>& lines, size_t max_lines,
                        size_t max_bytes) {
  size_t bytes = 0;
  // The added 1 is the newline, which makes the sum comparable to a file size.
  for (const auto& l : lines) bytes += l.size() + 1;
  if (lines.size() <= max_lines && bytes <= max_bytes) return;
  size_t drop = 0;
  // Drops from the front, the oldest end, until both bounds hold: 2001 short lines against 2000
  // drop one. The first condition ends the loop if even the last line has to go.
  while (drop < lines.size() && (lines.size() - drop > max_lines || bytes > max_bytes)) {
    bytes -= lines[drop].size() + 1;
    ++drop;
  }
  WarnTrim(lines.size(), drop);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
  WriteLocked(f, lines);
}

// Returns the usable lines, oldest first. A file that cannot be read counts as empty, which covers
// the time before the first append. Skipped pieces stay in the file until a rewrite leaves them
// out.
std::vector<std::string> Buffer::ReadLocked(const File& f) {
  std::vector<std::string> lines;
  auto content = base::ReadFile(f.path);
  if (!content) return lines;
  size_t start = 0;
  while (start < content->size()) {
    size_t nl = content->find('\n', start);
    // The last piece may lack its newline; treating the end of the content as one moves start past
    // the size and ends the loop.
    if (nl == std::string::npos) nl = content->size();
    std::string piece = content->substr(start, nl - start);
    start = nl + 1;
    // A line longer than any batch takes could never be sent: it would hold the rest back.
    if (piece.empty() || piece.size() > kMaxLineBytes || !base::ParseJson(piece)) continue;
    lines.push_back(std::move(piece));
  }
  return lines;
}

void Buffer::WriteLocked(const File& f, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  (void)base::WriteFileAtomic(f.path, text, 0600);
}

// Hands out copies: the files keep the lines until Remove is called with them. When the lock is
// not to be had the result is empty and more is false, which Flush takes as nothing to send.
std::vector<std::string> Buffer::Take(size_t n, bool* more) {
  if (more) *more = false;
  auto held = Lock();
  if (!held) return {};
  std::vector<std::string> out;
  size_t bytes = 0;
  // Shared by both files: once the device's lines hit a bound, no caller line is taken, even a
  // short one that would still fit, so the order holds. The callers' file is still read and
  // trimmed.
  bool full = false;
  for (const File* f : {&own_, &callers_}) {
    auto lines = ReadLocked(*f);
    TrimLocked(*f, lines, kMaxBufferedLines, f->max_bytes);
    for (auto& l : lines) {
      // Checked before a line is added, so exactly n stored lines fill the batch without setting
      // more. A line takes at most 65537 bytes with its newline against 262144 for the batch, so
      // the first one fits and an empty result can't come from a line that is too big.
      if (full || out.size() == n || bytes + l.size() + 1 > kMaxBatchBytes) {
        full = true;
        break;
      }
      bytes += l.size() + 1;
      out.push_back(std::move(l));
    }
  }
  if (more) *more = full;
  return out;
}

// Matches by content and not by position, because other appends and trims can shift the lines
// between Take and this call. Lines already trimmed away are simply not found. Identical lines
// would all go at once; the random line_id keeps recorded lines distinct.
void Buffer::Remove(const std::vector<std::string>& gone) {
  if (gone.empty()) return;
  auto held = Lock();
  if (!held) return;
  std::set<std::string> drop(gone.begin(), gone.end());
  for (const File* f : {&own_, &callers_}) {
    auto lines = ReadLocked(*f);
    const size_t before = lines.size();
    std::erase_if(lines, [&](const std::string& l) { return drop.count(l) > 0; });
    // A file that lost nothing is not rewritten, so a batch of the device's own lines leaves the
    // callers' file alone.
    if (lines.size() != before) WriteLocked(*f, lines);
  }
}

// Reads and parses both files on each call, without trimming them. The result is also 0 when the
// lock is not to be had, so 0 does not prove that the buffer is empty.
size_t Buffer::Len() {
  auto held = Lock();
  if (!held) return 0;
  return ReadLocked(own_).size() + ReadLocked(callers_).size();
}

Recorder::Recorder(Buffer& buffer, std::string app_version, std::string os, logx::Logger log,
                   NowFn now)
    : buffer_(buffer),
      app_version_(std::move(app_version)),
      os_(std::move(os)),
      log_(std::move(log)),
      now_(std::move(now)) {
  // Tests pass a fixed clock; without one the system clock is used, so NowTs needs no check.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

double Recorder::NowTs() const { return UnixMillisTs(now_()); }
std::string Recorder::NewLineID() const { return "l-" + base::RandomUUIDv4(); }

void Recorder::Lifecycle(const std::string& event, const std::string& started_by,
                         const std::string& reason, const std::string& session_id,
                         int64_t uptime_sec) {
  // Until SetIncludeAllNetworks has been called, the setting is reported as false.
  bool all = include_all_networks_ ? include_all_networks_() : false;
  // The two methods order their last arguments differently: here the uptime comes before the
  // session id.
  LifecycleOf(all, event, started_by, reason, uptime_sec, session_id);
}

void Recorder::LifecycleOf(bool include_all_networks, const std::string& event,
                           const std::string& started_by, const std::string& reason,
                           int64_t uptime_sec, const std::string& session_id) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = "lifecycle";
  j["line_id"] = NewLineID();
  j["ts"] = NowTs();
  j["event"] = event;
  j["started_by"] = TextOrNull(started_by);
  j["reason"] = TextOrNull(reason);
  // A negative uptime means there is none and becomes null; 0 is a real value and is written as 0.
  j["session_uptime_sec"] = uptime_sec < 0 ? OrderedJson(nullptr) : OrderedJson(uptime_sec);
  // The key is left out when there is no session, whereas Mem writes it even when empty.
  if (!session_id.empty()) j["session_id"] = session_id;
  j["app_version"] = app_version_;
  j["include_all_networks"] = include_all_networks;
  buffer_.Append(j);
  log_.Infof("lifecycle {} started_by={} reason={} session={} include_all_networks={}", event,
             started_by, logx::Quote(reason), session_id, include_all_networks ? "true" : "false");
}

void Recorder::Logf(const std::string& name, const std::map<std::string, std::string>& params) {
  // Starting from an object makes a call without params store {} and not null.
  OrderedJson p = OrderedJson::object();
  for (const auto& [k, v] : params) p[k] = v;  // std::map: ascending keys
  OrderedJson j = OrderedJson::object();
  j["kind"] = "log";
  j["line_id"] = NewLineID();
  j["ts"] = NowTs();
  j["name"] = name;
  j["params"] = p;
  buffer_.Append(j);
}

void Recorder::Mem(uint64_t footprint, uint64_t available, int64_t uptime_sec, uint64_t rx,
                   uint64_t tx, const std::string& session_id) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = "mem";
  j["line_id"] = NewLineID();
  j["ts"] = NowTs();
  j["footprint_bytes"] = footprint;
  j["available_bytes"] = available;
  j["session_uptime_sec"] = uptime_sec;
  j["rx_bytes"] = rx;
  j["tx_bytes"] = tx;
  j["session_id"] = session_id;
  j["app_version"] = app_version_;
  buffer_.Append(j);
}

// Completes the line, stores it, then logs it, and returns the completed copy so that the caller
// learns the line id and time. A given id and time are kept, but the app version and OS are
// overwritten with the recorder's own, whatever the caller put there.
AttemptLine Recorder::Attempt(AttemptLine a, Source source) {
  if (a.LineID.empty()) a.LineID = NewLineID();
  if (a.Ts == 0) a.Ts = NowTs();
  a.AppVersion = app_version_;
  a.OS = os_;
  // Must come before the log call below, which reads the trace's size without checking that there
  // is one.
  if (!a.LadderTrace) a.LadderTrace = std::vector<Trace>{};
  {
    // The optional makes the mark conditional, and the inner block ends it right after the append,
    // so later appends on this thread go to the device's file again.
    std::optional<CallerLines> theirs;
    if (source == Source::kOutside) theirs.emplace();
    buffer_.Append(a.ToJson());
  }
  std::string outcome = a.Outcome, stage = a.Stage.value_or(""), error = a.ErrorText.value_or("");
  if (source == Source::kOutside) {
    // Returning here skips just the log line; the attempt is already in the buffer.
    if (!outside_lines_.Allow()) return a;
    outcome = base::CutText(outcome, kMaxLoggedOutsideText);
    stage = base::CutText(stage, kMaxLoggedOutsideText);
    error = base::CutText(error, kMaxLoggedOutsideText);
  }
  log_.Infof("attempt {} outcome={} path={} reason={} stage={} error={} trace={}",
             logx::Short(a.AttemptID), outcome, a.Path, a.PathChoiceReason, stage,
             logx::Quote(error), a.LadderTrace->size());
  return a;
}

// Without an upload function nothing is taken and the result is empty. On a failed batch the
// earlier ones stay counted: with 1200 short lines and a failing second batch, sent is 500 and 700
// lines remain for the next call, which starts again from the oldest.
Recorder::FlushResult Recorder::Flush(const base::Context& ctx) {
  FlushResult r;
  if (!upload_) return r;
  for (;;) {
    bool more = false;
    auto batch = buffer_.Take(kMaxBatch, &more);
    if (batch.empty()) return r;
    // Each try gets a fresh batch id, so a batch sent again after a failure carries a new one,
    // while its lines keep their line ids.
    std::string id = "b-" + base::RandomUUIDv4();
    auto accepted = upload_(ctx, id, batch);
    if (!accepted) {
      log_.Warnf("telemetry upload failed, {} lines stay buffered: {}", batch.size(),
                 accepted.error().message());
      r.error = accepted.error();
      return r;
    }
    // Has to run before the next Take, which would otherwise return the same lines again.
    buffer_.Remove(batch);
    log_.Infof("telemetry: sent {} lines, server accepted {}", batch.size(), *accepted);
    // Counts the lines handed over, not the number the service reports, since all of them leave
    // the buffer.
    r.sent += static_cast<int>(batch.size());
    // Lines appended during the last upload wait for the next call, so steady appends don't keep
    // this loop running.
    if (!more) return r;
  }
}

}  // namespace kelbo::telemetry
