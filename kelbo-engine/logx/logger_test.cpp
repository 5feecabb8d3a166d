/*
 * Checks the logger through a capturing sink: Captured builds a Logger whose callback appends each
 * level and finished text to a vector, and the tests compare that vector with what they logged.
 * The text helpers LevelText, Short and Quote are checked on plain return values, with edge cases
 * such as out-of-range levels, exactly ten bytes and broken UTF-8.
 */
#include "kelbo-engine/logx/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelbo::logx {
namespace {

struct Captured {
  std::vector<std::pair<Level, std::string>> lines;
  Logger Sink() {
    // The callback holds a pointer to this struct, so a Captured must stay in place and outlive
    // the loggers made from it, copies included.
    return Logger([this](Level l, const std::string& t) { lines.emplace_back(l, t); });
  }
};

TEST(Logger, NullLoggerDropsEverythingAndStaysNull) {
  Logger null;
  EXPECT_TRUE(null.IsNull());
  null.Debugf("x {}", 1);
  null.Infof("x");
  null.Warnf("x {}", "y");
  null.Errorf("x");
  EXPECT_TRUE(null.With("hub").IsNull());
  // A logger built from an empty sink counts as null too, just like a default-constructed one.
  EXPECT_TRUE(Logger(Logger::Sink()).IsNull());
}

TEST(Logger, LevelsReachTheSinkFormatted) {
  Captured c;
  Logger log = c.Sink();
  log.Debugf("a {}", 1);
  log.Infof("b {}", "two");
  log.Warnf("c");
  log.Errorf("d {}s", 12);
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0], std::make_pair(kDebug, std::string("a 1")));
  EXPECT_EQ(c.lines[1], std::make_pair(kInfo, std::string("b two")));
  EXPECT_EQ(c.lines[2], std::make_pair(kWarn, std::string("c")));
  EXPECT_EQ(c.lines[3], std::make_pair(kError, std::string("d 12s")));
}

TEST(Logger, LevelText) {
  EXPECT_EQ(LevelText(0), "debug");
  EXPECT_EQ(LevelText(1), "info");
  EXPECT_EQ(LevelText(2), "warn");
  EXPECT_EQ(LevelText(3), "error");
  EXPECT_EQ(LevelText(4), "?");
  EXPECT_EQ(LevelText(-1), "?");
}

TEST(Logger, WithNestsPrefixesAndKeepsTheLevel) {
  Captured c;
  Logger log = c.Sink();
  Logger clock = log.With("clock");
  Logger hub = clock.With("hub");
  hub.Warnf("x={}", 3);
  clock.Infof("y");
  log.Errorf("z");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], std::make_pair(kWarn, std::string("clock: hub: x=3")));
  EXPECT_EQ(c.lines[1], std::make_pair(kInfo, std::string("clock: y")));
  EXPECT_EQ(c.lines[2], std::make_pair(kError, std::string("z")));
}

TEST(Logger, CopiesShareTheSink) {
  Captured c;
  Logger a = c.Sink();
  Logger b = a;
  b.Infof("from b");
  EXPECT_EQ(c.lines.size(), 1u);
}

TEST(Short, CutsAfterTenBytes) {
  EXPECT_EQ(Short(""), "");
  EXPECT_EQ(Short("0123456789"), "0123456789");
  EXPECT_EQ(Short("0123456789a"), "0123456789\u2026");
}

TEST(Quote, EscapesWhatCouldForgeOrHide) {
  EXPECT_EQ(Quote("catalog/1"), "\"catalog/1\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("l1\nl2\r\t\x01\x7f"), "\"l1\\nl2\\r\\t\\x01\\x7f\"");
  // The literal is split because a hex escape takes every hex digit that follows: "\xffa" would be
  // read as one escape.
  EXPECT_EQ(Quote("\xff"
                  "a"),
            "\"\\xffa\"");
  // Valid multi-byte text passes unchanged; only bytes that form no sequence are escaped.
  EXPECT_EQ(Quote("Köln"), "\"Köln\"");
  EXPECT_EQ(Quote("\xc3"), "\"\\xc3\"");  // cut-off sequence
}

}  // namespace
}  // namespace kelbo::logx
