/*
 * Checks the date parser, the clock and some client helpers against fixed inputs, without
 * consulting the real time. Expected offsets are built from kT, the instant the sample dates name,
 * by shifting the device time handed to the clock. Tests about the stored correction work in a
 * TempDir, and the other clocks get an empty path so that nothing reaches the disk.
 */
#include "kelbo-engine/hub/clock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/hub/client.h"

namespace kelbo::hub {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;
namespace fs = std::filesystem;

const Time kT = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(ParseHTTPDate, ThreeForms) {
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), kT);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), kT);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), kT);
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT junk", "1994-11-06"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

// Found by fuzzing: dates the clock cannot hold overflowed the conversion to a time point, and a
// far "Date" overflowed the offset from the device time (both reported by the sanitizer build).
TEST(ParseHTTPDate, DatesBeyondTheClockDoNotParse) {
  for (const char* far : {"Thu, 17 Dec 4052 19:00:00 GMT", "Mon, 01 Jan 9999 00:00:00 GMT",
                          "Sat, 01 Jan 1000 00:00:00 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(far)) << far;
  }
  // About 47 minutes short of the last instant a 64-bit nanosecond count can hold, so still
  // accepted.
  EXPECT_TRUE(ParseHTTPDate("Fri, 11 Apr 2262 23:00:00 GMT"));
  Clock clock("", logx::Logger());
  // The device stands near 2094, some 416 years after this date, while the range ends at about
  // 292; the offset must stay negative rather than wrap.
  const auto [skew, adopted] = clock.Adopt("Fri, 01 Jan 1678 00:00:00 GMT", kT + 100 * 24h * 365);
  EXPECT_TRUE(adopted);
  EXPECT_LT(skew.count(), 0);
  clock.Measure("Fri, 11 Apr 2262 23:00:00 GMT", Time::min());
  EXPECT_GT(clock.Measured().count(), 0);
}

// A directory of the test's own, removed with its content at the end of the scope; mkdtemp fills
// in the X's in place, so the template must be a writable array.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kelbo-clock-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Clock, AdoptsOnlyBeyondThirtySecondsAndPersists) {
  TempDir dir;
  Clock c(dir.path / kClockFile, logx::Logger());
  // The offset is exactly 30 s, which still counts as within the threshold.
  auto [s0, changed0] = c.Adopt("Sun, 06 Nov 1994 08:49:37 GMT", kT - 30s);
  EXPECT_FALSE(changed0);
  EXPECT_EQ(s0, 0ns);
  EXPECT_FALSE(fs::exists(dir.path / kClockFile));
  auto [s1, changed1] = c.Adopt("Sun, 06 Nov 1994 08:49:37 GMT", kT - 31s);
  EXPECT_TRUE(changed1);
  EXPECT_EQ(s1, 31s);
  EXPECT_EQ(c.Measured(), 31s);
  EXPECT_EQ(c.Now(kT), kT + 31s);
  EXPECT_EQ(*base::ReadFile(dir.path / kClockFile), R"({"skew_sec":31.0})");
  EXPECT_FALSE(c.Adopt("garbage", kT).second);

  // A new clock on the same file starts with the stored correction.
  std::vector<std::string> lines;
  Clock again(dir.path / kClockFile,
              logx::Logger([&](logx::Level, const std::string& t) { lines.push_back(t); }));
  // This call is what reads the file and logs the line expected below; construction does neither.
  EXPECT_EQ(again.Now(kT), kT + 31s);
  EXPECT_EQ(lines, std::vector<std::string>{"clock correction in effect: 31s"});
}

TEST(Clock, MeasureFollowsEveryAnswerWithoutAdopting) {
  Clock c("", logx::Logger());
  // A device 400 s ahead gives a negative offset, far past the threshold, yet Now below must stay
  // uncorrected.
  c.Measure("Sun, 06 Nov 1994 08:49:37 GMT", kT + 400s);
  EXPECT_EQ(c.Measured(), -400s);
  c.Measure("nonsense", kT);
  EXPECT_EQ(c.Measured(), -400s);
  EXPECT_EQ(c.Now(kT), kT);
}

TEST(Clock, MalformedFileMeansNoCorrection) {
  TempDir dir;
  // The last text holds a finite number, refused for its size. The inner block closes the stream,
  // so the content is written out before the clock reads it.
  for (const char* text : {"", "{", R"({"skew_sec":"5"})", "[]", R"({"skew_sec":1e300})"}) {
    { std::ofstream(dir.path / kClockFile) << text; }
    Clock c(dir.path / kClockFile, logx::Logger());
    EXPECT_EQ(c.Now(kT), kT) << text;
  }
}

TEST(Helpers, LastCounterAndLowerCase) {
  EXPECT_EQ(LastCounterFromDetail("счётчик 3 не больше последнего 57"), 57u);
  EXPECT_EQ(LastCounterFromDetail("последнего\t\n 18446744073709551615"), 18446744073709551615u);
  // One above the largest unsigned 64-bit value, so it must be refused and not wrap.
  EXPECT_FALSE(LastCounterFromDetail("последнего 18446744073709551616"));
  EXPECT_FALSE(LastCounterFromDetail("последнего57"));
  EXPECT_EQ(LastCounterFromDetail("последнего x, последнего 9"), 9u);
  EXPECT_FALSE(LastCounterFromDetail("counter 57"));
  EXPECT_EQ(LowerText("МЕТКА Времени ЁЖ ABC"), "метка времени ёж abc");
}

TEST(Helpers, APIErrorFromAnswers) {
  HttpResponse r{503, R"({"error":"A_BUSY","detail":"later"})", {{"retry-after", "30"}}};
  APIError e = APIErrorFrom(r);
  EXPECT_EQ(e.Text(), "hub: HTTP 503 A_BUSY: later");
  EXPECT_EQ(e.retry_after, 30s);
  HttpResponse date{429, "<html>", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}};
  APIError d = APIErrorFrom(date);
  EXPECT_EQ(d.code, "HTTP_429");
  EXPECT_EQ(d.retry_after, 0s);
  EXPECT_EQ(APIError({401, "X", "line1\nline2", {}}).Text(), "hub: HTTP 401 X: line1 line2");
  // Whole seconds are cut toward zero: -301.5 s prints as -301.
  EXPECT_EQ(ClockSkewError{-301500ms}.Text(), "hub: device clock is -301s off the server");
  EXPECT_EQ(TransportError{base::Error("dial x: refused")}.Text(),
            "hub: unreachable: dial x: refused");
}

}  // namespace
}  // namespace kelbo::hub
