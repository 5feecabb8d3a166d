// A private home for the diagnostic log's tests: data, runtime and temporary directories under a
// throwaway root, UTC local time, and a fresh log for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/platform.h"

namespace kelbo::core::testing {

// Replaces the process's environment and temporary directory for one test and puts them back
// afterwards. A derived fixture with its own SetUp() or TearDown() must call the base SetUp()
// first and the base TearDown() last.
class LogDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "TZ"}) {
      const char* v = std::getenv(name);
      // An unset variable is saved as none, apart from an empty one, so TearDown() can unset it
      // again.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // mkdtemp() writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/kelbo-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "tmp");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    toolkit::setTemporaryDirForTesting(root_ / "tmp");
    // Drops a file path or handlers left from before, so the log starts out buffering.
    CrashLog::resetForTesting();
  }
  void TearDown() override {
    // Work still queued may write to the log, so it runs while the state and the directory exist.
    toolkit::drainLoop();
    CrashLog::resetForTesting();
    toolkit::setTemporaryDirForTesting(std::nullopt);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
    std::filesystem::remove_all(root_);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path tempDir() const { return root_ / "tmp"; }
  // The application's private folder in the user's runtime directory.
  std::filesystem::path privateDir() const { return root_ / "run/com.kelbo.app"; }
  std::filesystem::path logPath() const { return root_ / "data/com.kelbo.app/kelbo_diag.log"; }
  // A file that cannot be opened reads as empty text, not as an error.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kelbo::core::testing
