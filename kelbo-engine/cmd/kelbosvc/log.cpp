/*
 * Appends timestamped lines to one file, moves that file to a ".1" copy once it has grown past the
 * limit, and reads the end of both copies as one text. Line formats its text before taking mu_,
 * then checks, rotates and writes under it, so lines from several threads don't interleave. Lines
 * are dropped unless Open has succeeded and Close has not run; Tail reads by path and needs no
 * open descriptor.
 */
#include "kelbo-engine/cmd/kelbosvc/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kelbo-engine/base/text.h"

namespace kelbo::svc {

namespace {
// The last `max` bytes of a file; empty when it cannot be opened or sized.
std::string ReadLast(const std::filesystem::path& path, int64_t max) {
  if (max <= 0) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "";
  }
  int64_t size = st.st_size;
  int64_t want = std::min(max, size);
  std::string out(static_cast<size_t>(want), '\0');
  int64_t got = 0;
  while (got < want) {
    // With size 100 and max 30 reading starts at offset 70; after a short read of 10 bytes it goes
    // on at 80.
    ssize_t n = ::pread(fd, out.data() + got, static_cast<size_t>(want - got), size - want + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  out.resize(static_cast<size_t>(got));
  return out;
}
}  // namespace

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

FileLog::FileLog(std::filesystem::path path,
                 std::function<std::chrono::system_clock::time_point()> now)
    : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

FileLog::~FileLog() { Close(); }

base::Status FileLog::Open() {
  std::lock_guard lk(mu_);
  return OpenLocked();
}

base::Status FileLog::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail("open " + path_.string() + ": " + base::ErrnoText(errno));
  struct stat st {};
  // Appending continues an existing file, so its present size counts toward rotation.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  return {};
}

void FileLog::Line(logx::Level level, const std::string& text) {
  // Texts can carry what a server or a socket client sent: a line feed in them must not
  // forge a line of its own.
  std::string line = LogTimestamp(now_()) + " RIR -> vpn2[svc] " +
                     std::string(logx::LevelText(level)) + " " + base::StripControl(text) + "\n";
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  // Tested before the write, so a file can end up past the limit by its last line.
  if (size_ > kRotateAbove) {
    ::close(fd_);
    fd_ = -1;
    const std::string older = path_.string() + ".1";
    ::unlink(older.c_str());
    ::rename(path_.c_str(), older.c_str());
    if (!OpenLocked()) return;
  }
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n > 0) size_ += n;
}

std::string FileLog::Tail(int64_t max) {
  std::lock_guard lk(mu_);
  std::string cur = ReadLast(path_, max);
  // With max 100 and 40 bytes in the current file, the older copy supplies the 60 before them. The
  // lock keeps a rotation from falling between the two reads.
  int64_t left = max - static_cast<int64_t>(cur.size());
  if (left <= 0) return cur;
  return ReadLast(path_.string() + ".1", left) + cur;
}

void FileLog::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

logx::Logger FileLog::AsLogger() {
  // The lambda holds a bare this, so the FileLog must outlive the logger.
  return logx::Logger([this](logx::Level level, const std::string& text) { Line(level, text); });
}

}  // namespace kelbo::svc
