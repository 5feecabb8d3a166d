/*
 * Checks the folder rules, the creation mode and the process runner against the real system: the
 * tests change environment variables, create a directory under /tmp and start `sh`. EnvGuard puts
 * the environment back after a test, and await turns a future into its value or its exception.
 */
#include "kelbo/toolkit/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "kelbo/toolkit/test_support.h"

namespace kelbo::toolkit {
namespace {

using testing::await;

// Remembers whether the variable was unset or merely empty, and restores that exact state. It
// keeps the name as a bare pointer, so the name must outlive the guard.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Platform, DataDirectoryFollowsXdgDataHomeThenHome) {
  EnvGuard home("HOME"), xdg("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "", 1);
  // The empty XDG_DATA_HOME is treated as unset, so HOME decides.
  EXPECT_EQ(applicationDataDir()->string(), "/home/someone/.local/share/com.kelbo.app");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(applicationDataDir()->string(), "/data/com.kelbo.app");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(applicationDataDir().has_value());
}

TEST(Platform, PrivateDirectoryIsCreatedWithMode0700) {
  // A writable array, because mkdtemp() replaces the X characters in place.
  char tmpl[] = "/tmp/kelbo-platform-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = std::filesystem::path(tmpl) / "a" / "b";
  ASSERT_TRUE(ensurePrivateDir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(tmpl);
}

TEST(Platform, RunsAProcessAndWaitsForItsExit) {
  auto ok = await(runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}));
  // A non-zero exit is a normal result, not a failure of the future.
  EXPECT_EQ(ok.exitStatus, 3);
  EXPECT_NE(ok.output.find("out"), std::string::npos);
  EXPECT_NE(ok.output.find("err"), std::string::npos);
}

TEST(Platform, AChildThatLeavesItsOutputOpenStillEnds) {
  // The grandchild keeps the output pipe open for 5 s; the call ends when the child exits.
  auto started = std::chrono::steady_clock::now();
  auto r = await(runProcess({"sh", "-c", "echo hi; sleep 5 & exit 0"}));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, "hi\n");
  // The bound lies between the 200 ms grace and the 5 s sleep, so waiting for the grandchild would
  // fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(Platform, AMissingProgramFails) {
  EXPECT_THROW(await(runProcess({"kelbo-no-such-program"})), ProcessError);
}

TEST(Platform, OperatingSystemVersionNamesTheKernel) {
  // rfind with position 0 tests for a prefix without searching further.
  EXPECT_EQ(operatingSystemVersion().rfind("Linux ", 0), 0u);
}

}  // namespace
}  // namespace kelbo::toolkit
