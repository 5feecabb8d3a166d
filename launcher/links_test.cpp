/*
 * Runs the link filter on single arguments, then on a whole command line.
 */
#include "launcher/links.h"

#include <gtest/gtest.h>

namespace kelbo::launcher {
namespace {

constexpr const char* kHost = "link.kelbo.app";

// The rejected web rows matter most: one host merely begins with the right name, and another
// address carries the right link inside its query. Both would pass a prefix or substring search,
// but not a comparison of the parsed host.
TEST(LinksTest, RecognisesOnlyAppLinks) {
  struct Case {
    const char* arg;
    bool link;
  } cases[] = {
      {"kelbo://settings", true},
      {"kelbo:speedtest", true},
      {"KELBO://Speed_Test", true},
      {"kelbo:///multi_hop/", true},
      {"https://link.kelbo.app/abc?deep_link_sub1=u1", true},
      {"http://LINK.kelbo.app/x", true},
      {"https://link.kelbo.app.evil.example/x", false},
      {"https://evil.example/?u=https://link.kelbo.app/", false},
      {"ftp://link.kelbo.app/x", false},
      {"file:///etc/passwd", false},
      {"/home/user/file.txt", false},
      {"--gapplication-service", false},
      {"kelbo", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAppLink(c.arg, kHost), c.link) << c.arg;
  }
}

// Without a configured host the custom scheme must go on working.
TEST(LinksTest, NoWebLinksWithoutAHost) {
  EXPECT_FALSE(IsAppLink("https://link.kelbo.app/x", ""));
  EXPECT_TRUE(IsAppLink("kelbo://login", ""));
}

// Three of the five arguments remain, in their original order.
TEST(LinksTest, KeepsOrderAndDropsTheRest) {
  EXPECT_EQ(LinksIn({"a.txt", "kelbo://login", "-v", "https://link.kelbo.app/p", "kelbo:x"}, kHost),
            (std::vector<std::string>{"kelbo://login", "https://link.kelbo.app/p", "kelbo:x"}));
}

}  // namespace
}  // namespace kelbo::launcher
