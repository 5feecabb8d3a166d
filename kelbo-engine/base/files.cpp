/*
 * Whole-file reads and writes on raw descriptors, with failures returned as errors that name the
 * operation, the path and the system's reason. The atomic writer prepares a temporary file beside
 * the target and renames it over the target as its last step, so earlier failures leave the target
 * as it was. The in-place writer gives up that guarantee to keep the same file.
 */
#include "kelbo-engine/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelbo-engine/base/text.h"

namespace kelbo::base {

namespace {
std::string Errno(const std::string& op, const std::filesystem::path& p, int err) {
  return op + " " + p.string() + ": " + base::ErrnoText(err);
}
// Writes all of `data`; 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data, so the rest is sent from the new offset.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}
}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // The temporary file sits in the target's directory because a rename cannot cross file systems.
  const std::filesystem::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Errno("open", tmp, errno));
  // The mode given to open() is filtered by the umask; state files must be exactly `mode`.
  ::fchmod(fd, mode);
  if (int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Errno("write", tmp, err));
  }
  // The data is synced before the rename makes it visible. The first error is the one kept, and
  // the descriptor is closed either way.
  int sync_err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && sync_err == 0) sync_err = errno;
  if (sync_err != 0) {
    ::unlink(tmp.c_str());
    return Fail(Errno("sync", tmp, sync_err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errno("rename", tmp, err));
  }
  return {};
}

Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // The old content is gone from here on, so a failed write leaves a partial file. An existing
  // file keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", path, errno));
  if (int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    return Fail(Errno("write", path, err));
  }
  if (::close(fd) != 0) return Fail(Errno("close", path, errno));
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only this case carries FileMissing, so callers can tell an absent file from an unreadable
    // one.
    if (err == ENOENT) return Fail(Error::With(FileMissing{}, Errno("open", path, err)));
    return Fail(Errno("open", path, err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Errno("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status EnsureDir(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir.string() + ": " + ec.message());
  // Applied even when the directory already existed; parents created above keep their default
  // modes.
  if (::chmod(dir.c_str(), mode) != 0) return Fail(Errno("chmod", dir, errno));
  return {};
}

}  // namespace kelbo::base
