#include "kelbo-engine/lockfile/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelbo-engine/base/text.h"

namespace kelbo::lockfile {

namespace {
using namespace std::chrono_literals;
// The wait polls: short steps first so an uncontended hand-over is quick, then capped so
// a long wait costs little.
constexpr auto kFirstPoll = 1ms;
constexpr auto kMaxPoll = 25ms;

std::string SysError(const char* op, const std::filesystem::path& p, int err) {
  return std::string("lockfile: ") + op + " " + p.string() + ": " + base::ErrnoText(err);
}
}  // namespace

FileLock::Held& FileLock::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::Held::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Status MkdirAll(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail("mkdir " + dir.string() + ": not a directory");
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = MkdirAll(dir.parent_path(), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail("mkdir " + dir.string() + ": " + base::ErrnoText(errno));
  }
  return {};
}

base::Result<FileLock::Held> FileLock::Lock(const base::Context& ctx) const {
  if (auto s = MkdirAll(path_.parent_path(), 0700); !s) {
    return base::Fail(s.error().Wrap("lockfile"));
  }
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(SysError("open", path_, errno));
  Held held(fd);  // closes the file on every failure below
  auto poll = std::chrono::nanoseconds(kFirstPoll);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return base::Fail(SysError("flock", path_, err));
    if (!ctx.Done()) {
      ctx.Sleep(poll);
      poll = std::min<std::chrono::nanoseconds>(poll * 2, kMaxPoll);
      if (!ctx.Done()) continue;
      // Ended during the sleep: one last try, so a lock freed right at the deadline is had.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
    }
    const base::Error done = ctx.Err();
    const auto* why = done.As<base::ContextDone>();
    if (why && why->deadline) {
      return base::Fail(base::Error::With(
          WaitEnded{true}, "lockfile: " + path_.string() +
                               " still held by another holder when the deadline passed"));
    }
    return base::Fail(base::Error::With(
        WaitEnded{false}, "lockfile: waiting for " + path_.string() + ": " + done.message()));
  }
}

}  // namespace kelbo::lockfile
