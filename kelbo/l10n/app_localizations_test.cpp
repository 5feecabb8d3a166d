#include "kelbo/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelbo::app {
namespace {

bool IsCompiled(std::string_view code) {
  auto codes = compiledCatalogCodes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The catalog a locale should get: its own language's once that catalog is compiled in,
// English until then.
std::string ExpectedCatalog(std::string_view code) {
  return IsCompiled(code) ? std::string(code) : "en";
}

TEST(AppLocalizations, LookupByLanguageCodeOnly) {
  struct Case {
    const char* locale;
    const char* language;
  } cases[] = {
      {"en_US", "en"},    {"en_GB", "en"},       {"pt_BR", "pt"}, {"zh_Hant_TW", "zh"},
      {"iw", "he"},       {"in_ID", "id"},       {"mo", "ro"},    {"de-AT", "de"},
      {"sr@latin", "sr"}, {"fr_FR.UTF-8", "fr"},
  };
  for (const auto& c : cases) {
    Locale locale = Locale::Parse(c.locale);
    EXPECT_EQ(locale.languageCode(), c.language) << c.locale;
    EXPECT_TRUE(AppLocalizations::delegate.isSupported(locale)) << c.locale;
    auto catalog = lookupAppLocalizations(locale);
    ASSERT_TRUE(catalog) << c.locale;
    EXPECT_EQ((*catalog)->catalogLocale(), ExpectedCatalog(c.language)) << c.locale;
    EXPECT_NE(AppLocalizations::delegate.load(locale), nullptr);
  }
  auto en = lookupAppLocalizations(Locale("en"));
  ASSERT_TRUE(en);
  EXPECT_NE(dynamic_cast<AppLocalizationsEn*>(en->get()), nullptr);
  EXPECT_FALSE(AppLocalizations::delegate.shouldReload(AppLocalizations::delegate));
}

TEST(AppLocalizations, UnsupportedLanguagesFail) {
  for (const char* code : {"fy", "gl", "vi", "fy_NL", ""}) {
    Locale locale = Locale::Parse(code);
    EXPECT_FALSE(AppLocalizations::delegate.isSupported(locale)) << code;
    auto catalog = lookupAppLocalizations(locale);
    ASSERT_FALSE(catalog) << code;
    EXPECT_TRUE(catalog.error().message().starts_with(
        "AppLocalizations.delegate failed to load unsupported locale \"" + locale.toString() +
        "\". "))
        << catalog.error().message();
    EXPECT_EQ(AppLocalizations::delegate.load(locale), nullptr);
  }
}

TEST(AppLocalizations, SupportedLocaleList) {
  const auto& locales = supportedLocales();
  ASSERT_EQ(locales.size(), 48u);
  EXPECT_EQ(locales.front(), Locale("ar"));
  EXPECT_EQ(locales[9], Locale("en"));
  EXPECT_EQ(locales.back(), Locale("zh"));
  for (const auto& l : locales) EXPECT_TRUE(l.isLanguageOnly());
  for (std::string_view code : compiledCatalogCodes())
    EXPECT_TRUE(IsSupportedLanguageCode(code)) << code;
}

TEST(AppLocalizations, EnglishMessages) {
  AppLocalizationsEn en;
  EXPECT_EQ(en.catalogLocale(), "en");
  EXPECT_EQ(en.appName(), "Kelbo");
  EXPECT_EQ(en.alertErrorTitle(), "Something Went Wrong");
  EXPECT_EQ(en.homeStatusConnecting(), "Connecting…");
  EXPECT_EQ(en.killSwitchHeadline(), "Block Internet Access\nif the VPN Drops");
  EXPECT_EQ(en.loginErrorOther(), "Something went wrong. Please try again.");
  EXPECT_EQ(en.multiHopSwitchButton(), "Reconnect");
  EXPECT_EQ(en.onboardingNext(), "Continue");
  EXPECT_EQ(en.settingsVersion("1.4.2", "57"), "Version 1.4.2 (57)");
  EXPECT_EQ(en.vpnErrorSupportCode("3f9a0c1e"), "Support code: 3f9a0c1e");
  EXPECT_EQ(en.serversCount(0), "0 servers");
  EXPECT_EQ(en.serversCount(1), "1 server");
  EXPECT_EQ(en.serversCount(2), "2 servers");
  EXPECT_EQ(en.serversCount(21), "21 servers");
  EXPECT_EQ(en.serversNoResults("x"), "No results for “x”");
  EXPECT_EQ(en.serversServerN(3), "Server 3");
  EXPECT_EQ(en.switchServerMessage("Germany"), "Reconnect to Germany");
  EXPECT_EQ(en.updateAvailableMessage("2.0"),
            "Kelbo 2.0 is out. Install it to stay on a supported build.");
  EXPECT_EQ(en.updateRequiredVersion("2.0"), "Latest version: 2.0");
  EXPECT_EQ(en.homeShareMessage("https://example.com"),
            "Get Kelbo — fast, secure, unlimited VPN. Download it here: https://example.com");
  EXPECT_EQ(en.speedTestMbps("-"), "- Mbps");
  EXPECT_EQ(en.speedTestMs("12"), "12 ms");
  EXPECT_EQ(en.speedTestPercent("0"), "0%");
}

// Every display language's catalog answers every key with a usable text. As translations land
// as catalog files, this covers each of them with no change here.
TEST(AppLocalizations, EveryCatalogAnswersEveryKey) {
  for (const Locale& locale : supportedLocales()) {
    auto catalog = lookupAppLocalizations(locale);
    ASSERT_TRUE(catalog) << locale.toString();
    const AppLocalizations& c = **catalog;
    SCOPED_TRACE(c.catalogLocale());
    for (size_t i = 0; i < l10n::kMessageKeyCount; ++i) {
      auto key = static_cast<l10n::MessageKey>(i);
      EXPECT_TRUE(l10n::ValidateMessage(key, c.text(key))) << l10n::MessageKeyName(key);
    }
    EXPECT_EQ(c.appName(), "Kelbo");
    EXPECT_EQ(std::count(c.killSwitchHeadline().begin(), c.killSwitchHeadline().end(), '\n'), 1);
    // Messages with arguments show their argument.
    EXPECT_NE(c.serversNoResults("QQ").find("QQ"), std::string::npos);
    EXPECT_NE(c.serversServerN(7).find('7'), std::string::npos);
    EXPECT_NE(c.settingsVersion("9.8.7", "654").find("9.8.7"), std::string::npos);
    EXPECT_NE(c.settingsVersion("9.8.7", "654").find("654"), std::string::npos);
    EXPECT_NE(c.switchServerMessage("QQ").find("QQ"), std::string::npos);
    EXPECT_NE(c.updateAvailableMessage("9.8").find("9.8"), std::string::npos);
    EXPECT_NE(c.updateRequiredVersion("9.8").find("9.8"), std::string::npos);
    EXPECT_NE(c.vpnErrorSupportCode("abcd1234").find("abcd1234"), std::string::npos);
    EXPECT_NE(c.speedTestMbps("-").find('-'), std::string::npos);
    EXPECT_NE(c.speedTestMs("-").find('-'), std::string::npos);
    EXPECT_NE(c.speedTestPercent("-").find('-'), std::string::npos);
    EXPECT_FALSE(c.homeShareMessage("").empty());
    for (int64_t n : {0, 1, 2, 3, 5, 11, 21, 100, 101})
      EXPECT_FALSE(c.serversCount(n).empty()) << n;
    EXPECT_NE(c.serversCount(25).find("25"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelbo::app
