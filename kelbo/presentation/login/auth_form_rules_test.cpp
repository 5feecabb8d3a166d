/*
 * Tables of inputs and expected results pin down the form rules: the address shape with one flaw
 * per rejected row, trimming that touches the two ends but not the middle, and lengths counted in
 * UTF-16 units rather than bytes.
 */
#include "kelbo/presentation/login/auth_form_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kelbo::app {
namespace {

TEST(AuthFormRules, EmailPattern) {
  struct Case {
    std::string address;
    bool valid;
  };
  const Case cases[] = {
      {"me@x.yz", true},
      {"first.last%tag+box-1@mail.example.co.uk", true},
      {"a@b.c", false},             // a one-letter ending
      {"a@b.c0", false},            // digits in the ending
      {"josé@example.com", false},  // a letter outside A-Z before the at sign
      {"jose@exámple.com", false},
      {"a@@b.co", false},
      {"@b.co", false},
      {"a b@c.de", false},
      {"a@b.co\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isEmailAddress(c.address), c.valid) << c.address;
}

TEST(AuthFormRules, AVeryLongPasteIsRejectedWithoutExhaustingTheStack) {
  // That is 200000 + 12 = 200012 bytes, far over the 320 that isEmailAddress accepts, so it
  // returns false before std::regex_match runs; a recursive matcher could need stack in proportion
  // to the text.
  const std::string huge = std::string(200000, 'a') + "@example.com";
  EXPECT_FALSE(isEmailAddress(huge));
}

TEST(AuthFormRules, TrimmingAndLengths) {
  EXPECT_EQ(trimWhitespace("  me@x.yz\t\n"), "me@x.yz");
  EXPECT_EQ(trimWhitespace("\u00A0\u3000me@x.yz\u2009"), "me@x.yz");
  EXPECT_EQ(trimWhitespace("   "), "");
  EXPECT_EQ(trimWhitespace("a b"), "a b");
  EXPECT_TRUE(hasEdgeWhitespace(" pw"));
  EXPECT_TRUE(hasEdgeWhitespace("pw\u00A0"));
  EXPECT_FALSE(hasEdgeWhitespace("p w"));
  EXPECT_EQ(utf16Length("abcdefg"), 7u);
  EXPECT_EQ(utf16Length("ab cd  "), 7u);
  EXPECT_EQ(utf16Length("é"), 1u);
  EXPECT_EQ(utf16Length("abcdef\U0001F600"), 8u);  // an emoji is a surrogate pair
}

}  // namespace
}  // namespace kelbo::app
