// An exclusive lock across processes on a lock file (flock). Any number of FileLock
// values may name the same path; the lock belongs to the open file, so two holders in one
// process exclude each other too. The lock file is created with mode 0600 and never
// removed.
#pragma once

#include <filesystem>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"

namespace kelbo::lockfile {

// Detail of the error when the caller's context ended while another holder kept the lock.
struct WaitEnded {
  bool deadline = false;  // true: the deadline passed; false: cancelled
};

class FileLock {
 public:
  // A held lock; released (unlocked and closed) when destroyed or by Release().
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }
    void Release();
    bool held() const { return fd_ >= 0; }

   private:
    friend class FileLock;
    explicit Held(int fd) : fd_(fd) {}
    int fd_ = -1;
  };

  explicit FileLock(std::filesystem::path path) : path_(std::move(path)) {}

  // Creates the lock file's directory (mode 0700) and the file (mode 0600), then waits
  // for the exclusive lock for as long as `ctx` allows. An ended wait is an error that
  // carries WaitEnded; every other failure is an error without it.
  base::Result<Held> Lock(const base::Context& ctx) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates `dir` and its missing parents with `mode`; directories that exist keep theirs.
base::Status MkdirAll(const std::filesystem::path& dir, unsigned mode);

}  // namespace kelbo::lockfile
