/*
 * Checks the addresses against the same build settings the code reads, so the expectations follow
 * whatever base and mail address are configured.
 */
#include "kelbo/core/config/config.h"

#include <gtest/gtest.h>

#include <set>

#include "kelbo/core/config/build_web.h"

namespace kelbo::app {
namespace {

// An unknown, an empty and an upper-case code all fall back to English.
TEST(Config, PageAddressesFallBackToEnglishForUnknownCodes) {
  const std::string base = build::kWebsiteBase;
  EXPECT_EQ(Config::termsOfUseUrl("xx"), base + "/en/terms");
  EXPECT_EQ(Config::termsOfUseUrl("de"), base + "/de/terms");
  EXPECT_EQ(Config::privacyPolicyUrl("he"), base + "/he/privacy");
  EXPECT_EQ(Config::manageAccountUrl(""), base + "/en/account");
  EXPECT_EQ(Config::homeUrl("zh"), base + "/zh");
  EXPECT_EQ(Config::homeUrl("DE"), base + "/en");
}

TEST(Config, FortyEightDistinctSiteLanguagesEnglishFirst) {
  std::set<std::string_view> distinct(Config::kSiteLanguageCodes.begin(),
                                      Config::kSiteLanguageCodes.end());
  EXPECT_EQ(distinct.size(), 48u);
  EXPECT_EQ(Config::kSiteLanguageCodes.front(), "en");
  // With one code too few in the list, the array would end in an empty view that still counts as
  // distinct; this line would catch it.
  EXPECT_EQ(Config::kSiteLanguageCodes.back(), "th");
}

TEST(Config, SupportMailtoEncodesTheSubjectAsAUriComponent) {
  // The dash takes three bytes in UTF-8, hence three escapes.
  EXPECT_EQ(Config::supportMailto(),
            std::string("mailto:") + build::kSupportMail + "?subject=Kelbo%20%E2%80%94%20Support");
}

}  // namespace
}  // namespace kelbo::app
