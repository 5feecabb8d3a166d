#include "kelbo-engine/lockfile/file_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kelbo::lockfile {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kelbo-lockfile-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child process that takes the lock, says so on a pipe, holds it for `hold`, exits.
class Holder {
 public:
  Holder(const fs::path& lock, std::chrono::milliseconds hold) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      auto held = FileLock(lock).Lock(base::Context::Background());
      char c = held ? 'y' : 'n';
      [[maybe_unused]] auto n = ::write(p[1], &c, 1);
      std::this_thread::sleep_for(hold);
      ::_exit(held ? 0 : 1);
    }
    ::close(p[1]);
    char c = 0;
    EXPECT_EQ(::read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(p[0]);
  }
  ~Holder() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(FileLock, CreatesDirectoryAndFileWithTightModes) {
  TempDir dir;
  const fs::path lock = dir.path() / "state" / "sub" / "signing.lock";
  auto held = FileLock(lock).Lock(base::Context::Background());
  ASSERT_TRUE(held) << held.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(lock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  held->Release();
  EXPECT_TRUE(fs::exists(lock));  // never removed
}

TEST(FileLock, TwoHoldersInOneProcessExcludeEachOther) {
  TempDir dir;
  FileLock a(dir.path() / "x.lock"), b(dir.path() / "x.lock");
  auto first = a.Lock(base::Context::Background());
  ASSERT_TRUE(first);
  auto ctx = base::Context::Background().WithTimeout(50ms);
  auto second = b.Lock(ctx);
  ASSERT_FALSE(second);
  first->Release();
  EXPECT_TRUE(b.Lock(base::Context::Background()));
}

TEST(FileLock, OtherProcessHoldsItUntilItExits) {
  TempDir dir;
  const fs::path lock = dir.path() / "signing.lock";
  Holder child(lock, 400ms);

  // Bounded by the caller's deadline: a clear error, not an endless wait.
  auto start = std::chrono::steady_clock::now();
  auto refused = FileLock(lock).Lock(base::Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(refused);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  const auto* why = refused.error().As<WaitEnded>();
  ASSERT_NE(why, nullptr);
  EXPECT_TRUE(why->deadline);
  EXPECT_EQ(
      refused.error().message(),
      "lockfile: " + lock.string() + " still held by another holder when the deadline passed");

  // With room to wait, the lock comes once the other process lets go.
  auto held = FileLock(lock).Lock(base::Context::Background().WithTimeout(5s));
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(FileLock, CancelEndsTheWait) {
  TempDir dir;
  const fs::path lock = dir.path() / "signing.lock";
  Holder child(lock, 300ms);
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto r = FileLock(lock).Lock(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<WaitEnded>(), nullptr);
  EXPECT_FALSE(r.error().As<WaitEnded>()->deadline);
  EXPECT_EQ(r.error().message(), "lockfile: waiting for " + lock.string() + ": context canceled");
}

TEST(FileLock, UnopenableLockFileIsAnErrorWithoutWaitEnded) {
  TempDir dir;
  fs::create_directory(dir.path() / "signing.lock");  // a directory where the file should be
  auto r = FileLock(dir.path() / "signing.lock").Lock(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<WaitEnded>(), nullptr);

  // A file where the directory should be.
  std::FILE* f = std::fopen((dir.path() / "plain").c_str(), "w");
  std::fclose(f);
  auto r2 = FileLock(dir.path() / "plain" / "x.lock").Lock(base::Context::Background());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().As<WaitEnded>(), nullptr);
}

}  // namespace
}  // namespace kelbo::lockfile
