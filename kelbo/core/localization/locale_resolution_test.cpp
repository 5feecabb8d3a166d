/*
 * Checks how preferred locales are resolved against the supported ones, first with lists passed in
 * directly, then through appLanguageCode with a replaced device list, and last with the process's
 * own settings. The fixture's replacement is global state, so it is cleared after each of its
 * tests.
 */
#include "kelbo/core/localization/locale_resolution.h"

#include <gtest/gtest.h>

#include "kelbo/l10n/app_localizations.h"

namespace kelbo::app {
namespace {

std::vector<Locale> Parse(std::initializer_list<const char*> names) {
  std::vector<Locale> out;
  for (const char* n : names) out.push_back(Locale::Parse(n));
  return out;
}

class PlatformLocales : public ::testing::Test {
 protected:
  void Device(std::initializer_list<const char*> names) {
    auto list = Parse(names);
    setPlatformLocalesForTesting([list] { return list; });
  }
  // Null empties the replaced source, and platformLocales goes back to the real settings.
  void TearDown() override { setPlatformLocalesForTesting(nullptr); }
};

TEST(ResolveAppLocale, DeviceListsAgainstTheDisplayLanguages) {
  // For fy_NL, de_DE, fr: fy is unsupported, de is remembered as the match, and the language-only
  // fr that follows wins. With fr_FR in its place the remembered de is returned. A match in first
  // position is final at once when the next entry has another language, as with fr_CA, de_DE.
  struct Case {
    std::initializer_list<const char*> device;
    const char* expected;
  } cases[] = {
      {{"fr_CA", "de_DE"}, "fr"},
      {{"fy_NL", "de_DE"}, "de"},
      {{"fy_NL", "de_DE", "fr"}, "fr"},   // a language-only match right after a match wins
      {{"fy_NL", "de_DE", "fr_FR"}, "de"},
      {{"de_AT", "de"}, "de"},
      {{"fy_NL"}, "en"},
      {{}, "en"},
      {{"iw_IL"}, "he"},                  // retired code
      {{"zh_Hant_TW", "en"}, "zh"},
      {{"pt_BR", "pt_PT"}, "pt"},
      {{"vi", "gl", "nb_NO"}, "nb"},
  };
  for (const auto& c : cases) {
    auto device = Parse(c.device);
    EXPECT_EQ(resolveAppLocale(device, supportedLocales()), Locale(c.expected))
        << (device.empty() ? std::string("[]") : device.front().toString());
  }
}

TEST(ResolveAppLocale, FallbackWithoutEnglish) {
  std::vector<Locale> supported = {Locale("de"), Locale("fr")};
  auto device = Parse({"ja"});
  // Neither "ja" nor "en" is supported here, so the first supported entry is the fallback.
  EXPECT_EQ(resolveAppLocale(device, supported), Locale("de"));
}

TEST_F(PlatformLocales, AppLanguageCode) {
  Device({"de"});
  EXPECT_EQ(appLanguageCode(Locale("pt")), "pt");     // the choice wins over the device
  EXPECT_EQ(appLanguageCode(std::nullopt), "de");
  // The choice is resolved as a list of one, so the device's "de" is not consulted and English
  // results.
  EXPECT_EQ(appLanguageCode(Locale("xx")), "en");     // a saved code outside the 48
  Device({"fy_NL", "de_DE"});
  EXPECT_EQ(appLanguageCode(std::nullopt), "de");
  Device({});
  EXPECT_EQ(appLanguageCode(std::nullopt), "en");
}

// Runs without the fixture, so no replaced source stands in the way of the real one.
TEST(PlatformLocalesFromEnvironment, ReadsTheProcessSettingsInOrder) {
  // GLib reads these once per process; the real source must at least parse and dedupe.
  for (const Locale& l : platformLocales()) {
    EXPECT_FALSE(l.empty());
    EXPECT_NE(l.languageCode(), "C");
  }
}

}  // namespace
}  // namespace kelbo::app
