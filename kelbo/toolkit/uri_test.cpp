/*
 * Feeds whole strings to Uri::parse and checks its answers: first a table of links and locations,
 * then query decoding, then input that is refused or kept without parameters.
 */
#include "kelbo/toolkit/uri.h"

#include <gtest/gtest.h>

namespace kelbo::toolkit {
namespace {

TEST(Uri, ReadsLinksAndLocations) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"kelbo://settings", "kelbo", "settings", ""},
      {"KELBO://Speed_Test", "kelbo", "Speed_Test", ""},
      {"kelbo:///multi_hop/", "kelbo", "", "/multi_hop/"},
      {"kelbo:login", "kelbo", "", "login"},
      {"https://link.example/a/b?x=1", "https", "link.example", "/a/b"},
      {"/login?return=true", "", "", "/login"},
      {"/home#tab", "", "", "/home"},
      {"/", "", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = Uri::parse(c.text);
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->scheme(), c.scheme);
    EXPECT_EQ(uri->host(), c.host);
    EXPECT_EQ(uri->path(), c.path);
    EXPECT_EQ(uri->toString(), c.text);
  }
}

TEST(Uri, DecodesQueryParametersKeepingTheFirstOfARepeat) {
  // Both %20 and + decode to a space, and flag without "=" gives an empty string, which differs
  // from the nullopt of a missing name.
  auto uri = Uri::parse("https://h/p?deep_link_sub1=a%20b+c&deep_link_value=funnel&x=1&x=2&flag");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->queryParameter("deep_link_sub1"), "a b c");
  EXPECT_EQ(uri->queryParameter("deep_link_value"), "funnel");
  EXPECT_EQ(uri->queryParameter("x"), "1");
  EXPECT_EQ(uri->queryParameter("flag"), "");
  EXPECT_EQ(uri->queryParameter("missing"), std::nullopt);
}

TEST(Uri, BrokenInputIsRefusedOrGivesNoParameters) {
  EXPECT_FALSE(Uri::parse("https://[zz/").has_value());
  // One bad escape does not fail the parse, but it drops b=1 too.
  auto bad = Uri::parse("/home?a=%zz&b=1");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->queryParameters().empty());
  auto nul = Uri::parse("/home?a=%00");
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul->queryParameters().empty());
}

}  // namespace
}  // namespace kelbo::toolkit
