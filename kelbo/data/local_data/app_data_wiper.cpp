#include "kelbo/data/local_data/app_data_wiper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/data/auth/auth_session_store.h"
#include "kelbo/toolkit/platform.h"

namespace kelbo::app {
namespace fs = std::filesystem;

namespace {

// Owns one open directory descriptor.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  DirFd& operator=(DirFd&&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string ErrnoText(int error) { return std::strerror(error); }

// A folder opened without following a link in its last component. An absent folder gives an
// invalid descriptor and no failure.
DirFd OpenOwnFolder(const fs::path& dir, std::vector<AppDataWiper::Failure>& failures) {
  DirFd fd(::open(dir.c_str(), kOpenDirFlags));
  if (!fd.valid() && errno != ENOENT) {
    const int error = errno;
    failures.push_back({dir.string(), error == ELOOP || error == ENOTDIR
                                          ? "not a folder of its own (a link or a file); left "
                                            "as it is"
                                          : ErrnoText(error)});
  }
  return fd;
}

// The names in an open folder, "." and ".." left out. The descriptor stays open.
std::optional<std::vector<std::string>> ListNames(int dirFd) {
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes `name` inside the folder `parentFd`: a link or a file by unlinking it, a folder by
// emptying it through descriptors opened relative to it (never by path, so a folder swapped
// for a link meanwhile is refused, not followed) and then removing it.
void RemoveEntry(int parentFd, const std::string& name, const fs::path& shown, int depth,
                 std::vector<AppDataWiper::Failure>& failures) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) failures.push_back({shown.string(), ErrnoText(errno)});
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      failures.push_back({shown.string(), ErrnoText(errno)});
    }
    return;
  }
  if (depth >= AppDataWiper::kMaxDepth) {
    failures.push_back({shown.string(), "nested too deeply; left as it is"});
    return;
  }
  DirFd fd(::openat(parentFd, name.c_str(), kOpenDirFlags));
  if (!fd.valid()) {
    failures.push_back({shown.string(), ErrnoText(errno)});
    return;
  }
  const auto names = ListNames(fd.get());
  if (!names) {
    failures.push_back({shown.string(), ErrnoText(errno)});
    return;
  }
  for (const auto& child : *names) RemoveEntry(fd.get(), child, shown / child, depth + 1, failures);
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    failures.push_back({shown.string(), ErrnoText(errno)});
  }
}

// The name of the native log beside the diagnostic log ("kelbo_diag_native.log").
std::string NativeLogName() {
  const fs::path log = core::CrashLog::kFileName;
  return log.stem().string() + "_native" + log.extension().string();
}

}  // namespace

AppDataWiper::AppDataWiper(std::optional<fs::path> dataDir, std::vector<std::string> keep,
                           std::optional<fs::path> sessionFile)
    : dataDir_(std::move(dataDir)), keep_(std::move(keep)), sessionFile_(std::move(sessionFile)) {}

AppDataWiper AppDataWiper::forCurrentUser() {
  std::optional<fs::path> sessionFile;
  // Without either variable the session store has no folder of the user's to write to.
  if (toolkit::userDataDir()) sessionFile = AuthSessionStore::sessionFilePath();
  return AppDataWiper(toolkit::applicationDataDir(), {core::CrashLog::kFileName, NativeLogName()},
                      std::move(sessionFile));
}

std::vector<AppDataWiper::Failure> AppDataWiper::wipe() const {
  std::vector<Failure> failures;
  if (dataDir_) {
    DirFd dir = OpenOwnFolder(*dataDir_, failures);
    if (dir.valid()) {
      if (const auto names = ListNames(dir.get())) {
        for (const auto& name : *names) {
          if (std::find(keep_.begin(), keep_.end(), name) != keep_.end()) continue;
          RemoveEntry(dir.get(), name, *dataDir_ / name, 1, failures);
        }
      } else {
        failures.push_back({dataDir_->string(), ErrnoText(errno)});
      }
    }
  }
  if (sessionFile_) {
    const fs::path folder = sessionFile_->parent_path();
    const std::string file = sessionFile_->filename().string();
    DirFd dir = OpenOwnFolder(folder, failures);
    if (dir.valid()) {
      // Only the session and the temporaries of its atomic writes: the folder's name is not
      // ours alone.
      if (const auto names = ListNames(dir.get())) {
        for (const auto& name : *names) {
          if (name == file || name.starts_with(file + ".tmp")) {
            RemoveEntry(dir.get(), name, folder / name, 1, failures);
          }
        }
      } else {
        failures.push_back({folder.string(), ErrnoText(errno)});
      }
      // Gone only when empty; anything else in it stays, and that is no failure.
      if (::rmdir(folder.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST &&
          errno != ENOENT) {
        failures.push_back({folder.string(), ErrnoText(errno)});
      }
    }
  }
  return failures;
}

}  // namespace kelbo::app
