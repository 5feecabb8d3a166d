/*
 * Feeds LineBuffer chunks that end in the middle of a line and compares what next() and finish()
 * give back.
 */
#include "kelbo/tunnel_client/src/line_buffer.h"

#include <gtest/gtest.h>

namespace kelbo::tunnel_client {
namespace {

std::vector<std::string> drain(LineBuffer& b) {
  std::vector<std::string> out;
  while (auto l = b.next()) out.push_back(l->tooLong ? "<too long>" : l->text);
  return out;
}

TEST(LineBufferTest, SplitsAcrossChunksAndStripsCarriageReturn) {
  LineBuffer b(100);
  b.append("ab");
  EXPECT_TRUE(drain(b).empty());
  // The empty line between the two newlines counts as a line, while "f" has no newline and waits
  // for finish().
  b.append("c\r\nde\n\nf");
  EXPECT_EQ(drain(b), (std::vector<std::string>{"abc", "de", ""}));
  auto last = b.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "f");
  EXPECT_FALSE(b.finish());
}

TEST(LineBufferTest, OverlongLineIsReportedOnceAndSkipped) {
  LineBuffer b(4);
  // Four bytes just fit the bound of 4; the fifth byte of the second line passes it before its
  // newline has come.
  b.append("1234\n12345");
  EXPECT_EQ(drain(b), (std::vector<std::string>{"1234", "<too long>"}));
  b.append(std::string(1000, 'x'));  // still the same line: nothing kept, nothing reported
  EXPECT_TRUE(drain(b).empty());
  b.append("yy\nok\n");
  EXPECT_EQ(drain(b), (std::vector<std::string>{"ok"}));
  b.append("123456789");
  EXPECT_EQ(drain(b), (std::vector<std::string>{"<too long>"}));
  EXPECT_FALSE(b.finish());
}

}  // namespace
}  // namespace kelbo::tunnel_client
