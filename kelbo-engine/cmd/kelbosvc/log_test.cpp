/*
 * Checks the file log against real files in a temporary directory, with a fixed clock so that
 * whole lines can be compared byte for byte, and then the platform helpers for the OS version,
 * memory and clock jumps. The rotation test builds on its own earlier steps, so their order
 * matters.
 */
#include "kelbo-engine/cmd/kelbosvc/log.h"

#include <gtest/gtest.h>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/cmd/kelbosvc/platform_linux.h"

namespace kelbo::svc {
namespace {

using namespace std::chrono_literals;

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps concurrent runs out of each other's directory, which TearDown
    // deletes whole.
    dir_ = std::filesystem::temp_directory_path() / ("kelbo-log-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::chrono::system_clock::time_point fixed_ =
      std::chrono::system_clock::time_point(1'700'000'000'123ms);
};

TEST_F(FileLogTest, LineFormatAndNoForgedLines) {
  FileLog log(dir_ / "vpn2.log", [&] { return fixed_; });
  log.Line(logx::kInfo, "before open is dropped");
  ASSERT_TRUE(log.Open());
  // The line feed in the argument must come out as a space, leaving one line in the file.
  log.AsLogger().With("hub").Warnf("detail {}", "a\nT forged");
  EXPECT_EQ(*base::ReadFile(dir_ / "vpn2.log"),
            "2023-11-14T22:13:20.123Z RIR -> vpn2[svc] warn hub: detail a T forged\n");
  log.Close();
  log.Line(logx::kError, "after close is dropped");
  // 70 is the length of the one line above: 24 for the time, 45 for the rest and 1 for the line
  // feed.
  EXPECT_EQ(base::ReadFile(dir_ / "vpn2.log")->size(), 70u);
}

TEST_F(FileLogTest, RotatesOnlyAboveFourMiBAndTailsAcrossBothCopies) {
  const auto path = dir_ / "vpn2.log";
  FileLog probe(path, [&] { return fixed_; });
  ASSERT_TRUE(probe.Open());
  probe.Line(logx::kInfo, "x");
  // Measured rather than written out; the later "x" and "y" lines have this same length.
  const size_t line_len = base::ReadFile(path)->size();
  probe.Close();
  // A file of exactly 4 MiB takes one more line; the line after that rotates.
  ASSERT_TRUE(base::WriteFileInPlace(path, std::string(FileLog::kRotateAbove, 'a'), 0644));
  // Opened after the file was filled, because the size is read from disk only on opening.
  FileLog log(path, [&] { return fixed_; });
  ASSERT_TRUE(log.Open());
  log.Line(logx::kInfo, "x");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vpn2.log.1"));
  // The size is now 4 MiB plus one line, above the limit, so "y" starts a new file.
  log.Line(logx::kInfo, "y");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "vpn2.log.1"), FileLog::kRotateAbove + line_len);
  std::string current = *base::ReadFile(path);
  EXPECT_EQ(current, "2023-11-14T22:13:20.123Z RIR -> vpn2[svc] info y\n");

  std::string all = log.Tail(100 * 1024 * 1024);
  EXPECT_EQ(all.size(), FileLog::kRotateAbove + 2 * line_len);
  EXPECT_TRUE(all.ends_with("info x\n" + current));
  EXPECT_EQ(log.Tail(5), current.substr(current.size() - 5));
  // Three bytes more than the current file holds, so the end of the older copy, " x" and its line
  // feed, comes first.
  EXPECT_EQ(log.Tail(static_cast<int64_t>(current.size()) + 3), " x\n" + current);
  // Without the current file the older copy still answers.
  std::filesystem::remove(path);
  EXPECT_EQ(log.Tail(4), "o x\n");
}

TEST(Platform, OSVersionMemoryAndClockJumps) {
  struct {
    const char* release;
    const char* want;
  } cases[] = {{"6.1.0-13-amd64", "linux/6.1.0"},
               {"5.15.0+deb", "linux/5.15.0"},
               {"-rc1", "linux/-rc1"},
               {"6.8", "linux/6.8"}};
  // The suffix is cut at the first dash or plus, but a release that begins with one stays whole.
  for (auto c : cases) EXPECT_EQ(OSVersionFromRelease(c.release), c.want) << c.release;
  EXPECT_TRUE(OSVersion().starts_with("linux/"));

  auto [resident, available] = Memory();
  EXPECT_GT(resident, 0u);
  EXPECT_GT(available, 0u);
  EXPECT_EQ(Memory("/nonexistent", "/nonexistent"), std::make_pair(uint64_t{0}, uint64_t{0}));

  // The limit lies above 30 seconds, and a negative difference doesn't count, however large.
  EXPECT_FALSE(IsClockJump(30s));
  EXPECT_TRUE(IsClockJump(31s));
  EXPECT_FALSE(IsClockJump(-120s));
}

}  // namespace
}  // namespace kelbo::svc
