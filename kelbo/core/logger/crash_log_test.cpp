/*
 * Checks the diagnostic log through its public calls and the files it leaves behind: buffering,
 * banner, trimming, adoption of a temporary log, the share list, the before-share hooks and the
 * error handlers. Each test gets a fresh directory tree and a reset log, and the fake clock makes
 * timestamps exact. Files that init() should find must be in place before it is awaited, because
 * it does its work once until resetForTesting() clears the state.
 */
#include "kelbo/core/logger/crash_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using toolkit::testing::await;

// 2025-06-15T10:20:30.123 UTC
constexpr auto kStart = std::chrono::seconds(1749982830) + std::chrono::milliseconds(123);

class CrashLogTest : public testing::LogDirFixture {
 protected:
  // Time stands still unless a test advances it, so lines written in a row carry the same
  // timestamp.
  toolkit::ScopedFakeClock clock{toolkit::AppClock::WallTime(kStart)};
};

TEST_F(CrashLogTest, BuffersUntilInitThenWritesBannerAndLinesInTheirFormat) {
  CrashLog::write("Splash bootstrap start");
  EXPECT_FALSE(CrashLog::path());
  EXPECT_TRUE(CrashLog::paths().empty());
  EXPECT_EQ(CrashLog::sizeBytes(), 0);
  await(CrashLog::init());
  // Adds a remainder below one millisecond: the banner ends in .123, while the next line needs the
  // three extra digits and ends in .123456.
  clock.advance(456us);
  CrashLog::write("multi\nline");

  ASSERT_EQ(CrashLog::path(), logPath().string());
  EXPECT_EQ(read(logPath()),
            "=== Kelbo session start 2025-06-15T10:20:30.123 ===\n"
            "2025-06-15T10:20:30.123  Splash bootstrap start\n"
            "2025-06-15T10:20:30.123456  multi\nline\n");
  // The file's 0600 is the mode OwnFile creates it with; openLog() calls ensurePrivateDir() on the
  // directory before that.
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(CrashLog::sizeBytes(), static_cast<std::int64_t>(fs::file_size(logPath())));
}

TEST_F(CrashLogTest, KeepsTheFirstThousandPendingLinesInOrder) {
  for (int i = 0; i < 1200; ++i) CrashLog::write("line " + std::to_string(i));
  await(CrashLog::init());
  std::istringstream in(read(logPath()));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("=== Kelbo session start ", 0), 0u);
  int n = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line, "2025-06-15T10:20:30.123  line " + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, 1000);
}

TEST_F(CrashLogTest, SecondInitDoesNothing) {
  await(CrashLog::init());
  // A second banner would make the file grow, so an equal size shows that openLog() did not run
  // again.
  const auto size = CrashLog::sizeBytes();
  await(CrashLog::init());
  EXPECT_EQ(CrashLog::sizeBytes(), size);
}

TEST_F(CrashLogTest, TrimsOnlyAboveTheBoundaryToTheLastCharacters) {
  const std::string banner = "=== Kelbo session start 2025-06-15T10:20:30.123 ===\n";
  const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
  struct Case {
    const char* name;
    std::string content;
    std::string expectedKept;
  };
  std::vector<Case> cases;
  {
    // Equal to kTrimAboveBytes, and trimIfLarge() leaves a file of exactly that size alone.
    std::string exact(2097152, 'a');
    cases.push_back({"exactly at the boundary stays whole", exact, exact});
  }
  {
    // One byte over: 2097153 bytes whose last 1048576 characters hold multi-byte ones.
    std::string tail;
    for (int i = 0; i < 1000; ++i) tail += euro;
    tail += std::string(1048576 - 1000, 'z');
    // The tail has 1000 + 1047576 = 1048576 characters but 3000 + 1047576 = 1050576 bytes, so
    // 1046577 bytes of padding go in front. A cut counted in bytes would start 2000 bytes too
    // late, in the middle of a euro sign.
    std::string content = std::string(2097153 - tail.size(), 'a') + tail;
    cases.push_back({"one byte over keeps the last characters", content, tail});
  }
  {
    // Fewer characters than are to be kept: left as it is.
    std::string content;
    while (content.size() < 2097153) content += euro;
    // 699051 euro signs make 2097153 bytes, above the size limit but below 1048576 characters, so
    // tailStart() returns none and nothing is cut.
    cases.push_back({"too few characters leaves the file", content, content});
  }
  {
    // A damaged byte at the start must not stop trimming for good.
    std::string content = "\xFF" + std::string(2097152, 'b');
    // charLength() counts the byte 0xFF as one character, which gives 2097153 in total; the first
    // 1048577 are skipped, the damaged byte among them.
    cases.push_back({"a malformed byte still trims", content, std::string(1048576, 'b')});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, init() would return at once from the second case on and leave the new
    // content untouched.
    CrashLog::resetForTesting();
    fs::create_directories(logPath().parent_path());
    { std::ofstream(logPath(), std::ios::binary | std::ios::trunc) << c.content; }
    // The stream above is a temporary, already closed here, so init() measures the complete
    // content.
    await(CrashLog::init());
    const std::string after = read(logPath());
    ASSERT_EQ(after.size(), c.expectedKept.size() + banner.size());
    // A plain comparison keeps a failure from printing megabytes of text.
    EXPECT_TRUE(after == c.expectedKept + banner);
  }
}

TEST_F(CrashLogTest, AdoptsALogLeftInTheTemporaryDirectory) {
  const fs::path leftover = tempDir() / "kelbo_diag.log";
  std::ofstream(leftover) << "2025-06-14T09:00:00.000  from an earlier run\n";
  ::chmod(leftover.c_str(), 0600);
  await(CrashLog::init());
  EXPECT_FALSE(fs::exists(leftover));
  const std::string text = read(logPath());
  // Adoption comes before the banner in openLog(), so the older lines stand above the new
  // session's start.
  EXPECT_EQ(text.rfind("2025-06-14T09:00:00.000  from an earlier run\n=== Kelbo session start", 0),
            0u);
}

TEST_F(CrashLogTest, LogInTheTemporaryDirectoryAdoptsNothing) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set the log itself lives in the temporary directory. adoptTemporaryLog()
  // must notice that both paths are the same file, or it would append the log to itself and then
  // remove it.
  const fs::path tmpLog = tempDir() / "kelbo_diag.log";
  std::ofstream(tmpLog) << "kept as the log itself\n";
  await(CrashLog::init());
  EXPECT_EQ(CrashLog::path(), tmpLog.string());
  EXPECT_EQ(read(tmpLog).rfind("kept as the log itself\n=== Kelbo session start", 0), 0u);
}

TEST_F(CrashLogTest, NeverFollowsALinkPlantedInTheTemporaryDirectory) {
  const fs::path victim = root() / "victim.txt";
  std::ofstream(victim) << "not a log\n";
  fs::create_symlink(victim, tempDir() / "kelbo_diag.log");
  await(CrashLog::init());
  // O_NOFOLLOW makes opening the link fail, so adoption stops before it copies or removes
  // anything: the target is unread and the link stays.
  EXPECT_EQ(read(victim), "not a log\n");
  EXPECT_TRUE(fs::is_symlink(tempDir() / "kelbo_diag.log"));
  EXPECT_EQ(read(logPath()).find("not a log"), std::string::npos);
}

TEST_F(CrashLogTest, PathsListTheLogThenExistingNativeAndExtraLogs) {
  const std::string tail = (tempDir() / "vpn2-service.log").string();
  const std::string missing = (tempDir() / "missing.log").string();
  CrashLog::attachExtraLog(tail);
  CrashLog::attachExtraLog(missing);
  CrashLog::attachExtraLog(tail);
  // Attached files are not listed on their own: paths() stays empty until the log has a file.
  EXPECT_TRUE(CrashLog::paths().empty());
  await(CrashLog::init());
  EXPECT_EQ(CrashLog::paths(), std::vector<std::string>{logPath().string()});
  const std::string native = (logPath().parent_path() / "kelbo_diag_native.log").string();
  EXPECT_EQ(CrashLog::nativePath(), native);
  std::ofstream(native) << "x";
  std::ofstream(tail) << "y";
  EXPECT_EQ(CrashLog::paths(), (std::vector<std::string>{logPath().string(), native, tail}));
}

TEST_F(CrashLogTest, BeforeShareHooksRunInOrderEachCappedAtTwentySeconds) {
  await(CrashLog::init());
  std::vector<std::string> ran;
  toolkit::Completer<void> never;
  CrashLog::addBeforeShare([&] {
    ran.push_back("stuck");
    return never.future();
  });
  // The body has no co_await or co_return, so this is an ordinary function that throws from the
  // call itself, before there is a future. refreshBeforeShare() therefore has to make the call
  // inside its try block.
  CrashLog::addBeforeShare([&]() -> toolkit::Future<void> {
    ran.push_back("failing");
    throw std::runtime_error("log tail unreadable");
  });
  CrashLog::addBeforeShare([&] {
    ran.push_back("fine");
    return toolkit::makeReadyFuture();
  });
  auto refresh = CrashLog::refreshBeforeShare();
  // Hooks run one after another, so one second before the cap the stuck hook still holds back the
  // other two.
  clock.advance(19s);
  EXPECT_FALSE(refresh.isDone());
  EXPECT_EQ(ran, std::vector<std::string>{"stuck"});
  clock.advance(1s);
  ASSERT_TRUE(refresh.isDone());
  EXPECT_NO_THROW(refresh.get());
  EXPECT_EQ(ran, (std::vector<std::string>{"stuck", "failing", "fine"}));
  const std::string text = read(logPath());
  // The banner's time plus the 20 seconds of the cap: 10:20:30.123 becomes 10:20:50.123.
  EXPECT_NE(text.find("2025-06-15T10:20:50.123  T4R-176: a log refresh before sharing failed: "
                      "TimeoutException after 20s: Future not completed\n"),
            std::string::npos);
  EXPECT_NE(text.find("T4R-176: a log refresh before sharing failed: log tail unreadable\n"),
            std::string::npos);
}

TEST_F(CrashLogTest, ErrorHooksWriteUncaughtAndFrameworkErrors) {
  await(CrashLog::init());
  // Unlike the failing hook above, this is a coroutine: it throws only after the delay, when no
  // caller is left to catch the error.
  auto failing = []() -> toolkit::Future<void> {
    co_await toolkit::delay(1s);
    throw std::runtime_error("nobody awaited this");
  };
  toolkit::unawaited(failing());
  clock.advance(1s);
  toolkit::reportFrameworkError(std::make_exception_ptr(std::logic_error("layout overflow")));
  const std::string text = read(logPath());
  EXPECT_NE(text.find("  Uncaught: nobody awaited this\nstd::runtime_error\n"), std::string::npos);
  EXPECT_NE(text.find("  UiError: layout overflow\nstd::logic_error\n"), std::string::npos);

  // The log's handler leaves the default report on; a later installer may claim the error.
  auto handler = toolkit::setUncaughtErrorHandler({});
  // Setting a handler hands back the previous one, which is how the test gets hold of the log's
  // own. Its result is the reportAsHandled value, false from init().
  EXPECT_FALSE(handler(std::make_exception_ptr(std::runtime_error("x"))));
  CrashLog::captureUncaughtErrors(/*reportAsHandled=*/true);
  handler = toolkit::setUncaughtErrorHandler({});
  EXPECT_TRUE(handler(std::make_exception_ptr(std::runtime_error("y"))));
}

TEST_F(CrashLogTest, AnUnusableDataDirectoryLeavesTheLogBufferingWithHooksInstalled) {
  // A plain file where the data directory should be, so no log file can be created beneath it.
  std::ofstream(root() / "not-a-dir") << "file";
  ::setenv("XDG_DATA_HOME", (root() / "not-a-dir").c_str(), 1);
  await(CrashLog::init());
  EXPECT_FALSE(CrashLog::path());
  EXPECT_EQ(CrashLog::sizeBytes(), 0);
  CrashLog::write("still held");
  // init() installs the handlers after its try block, so they are there even though openLog() set
  // no file.
  auto handler = toolkit::setUncaughtErrorHandler({});
  EXPECT_TRUE(static_cast<bool>(handler));
}

}  // namespace
}  // namespace kelbo::core
