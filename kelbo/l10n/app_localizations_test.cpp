/*
 * These tests pin down the app's localized texts, from finding a catalog by locale to the exact
 * wording rules of single languages. The first group checks lookup, the supported list and
 * English; the second goes through the translated catalogs and compares them with English, with
 * each other and with per-language rules on punctuation, argument order and plurals. The second
 * group gets its catalogs through TranslatedCodes and Translated, which turn a missing or borrowed
 * catalog into a failure. Small UTF-8 helpers let the rules count characters instead of bytes. The
 * tests share no mutable state and can run in any order; the one shared table, KeptEnglish, is
 * constant.
 */
#include "kelbo/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelbo::app {
namespace {

using l10n::MessageKey;

bool IsCompiled(std::string_view code) {
  auto codes = compiledCatalogCodes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Every display language ships its own catalog: one that is not compiled in would read English
// while the language sheet names it, and every check of the translated catalogs below would
// pass over it.
TEST(AppLocalizations, EveryDisplayLanguageHasItsCatalogCompiledIn) {
  // Missing codes are collected first so that one failure names them all instead of stopping at
  // the first.
  std::vector<std::string_view> missing;
  for (std::string_view code : kSupportedLanguageCodes) {
    if (!IsCompiled(code)) missing.push_back(code);
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  // The loop above proves that no supported language lacks a catalog; the exact count also catches
  // a surplus one. Adding a language means raising this 48, the one in SupportedLocaleList and the
  // 47 rows expected of KeptEnglish.
  EXPECT_EQ(compiledCatalogCodes().size(), 48u);
}

// Region, script, encoding and modifier must all drop out before the lookup, whichever separator
// is used: "zh_Hant_TW" ends as "zh", "de-AT" as "de" and "sr@latin" as "sr". The retired codes
// iw, in and mo must come out as he, id and ro.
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
    // ASSERT, not EXPECT, because the next line dereferences the result; a failure ends the whole
    // test, so later cases are not tried.
    ASSERT_TRUE(catalog) << c.locale;
    // The language code alone does not prove the right texts were found, so the catalog is asked
    // for its own locale too.
    EXPECT_EQ((*catalog)->catalogLocale(), c.language) << c.locale;
    EXPECT_NE(AppLocalizations::delegate.load(locale), nullptr);
  }
  auto en = lookupAppLocalizations(Locale("en"));
  ASSERT_TRUE(en);
  // The cast checks the concrete type: "en" must be answered by the AppLocalizationsEn class that
  // the other tests construct directly, so both routes lead to the same texts.
  EXPECT_NE(dynamic_cast<AppLocalizationsEn*>(en->get()), nullptr);
  EXPECT_FALSE(AppLocalizations::delegate.shouldReload(AppLocalizations::delegate));
}

// The two entry points report the same failure differently: lookupAppLocalizations returns an
// error that carries a message, while the delegate's load returns null. Region variants and the
// empty code must fail like a plain unknown language.
TEST(AppLocalizations, UnsupportedLanguagesFail) {
  for (const char* code : {"fy", "gl", "vi", "fy_NL", ""}) {
    Locale locale = Locale::Parse(code);
    EXPECT_FALSE(AppLocalizations::delegate.isSupported(locale)) << code;
    auto catalog = lookupAppLocalizations(locale);
    ASSERT_FALSE(catalog) << code;
    // Only the start of the message is fixed, up to the full stop and space after the quoted
    // locale; the advice that follows may be reworded freely. The locale is printed through
    // toString, so the expected text uses that form and not the raw input.
    EXPECT_TRUE(catalog.error().message().starts_with(
        "AppLocalizations.delegate failed to load unsupported locale \"" + locale.toString() +
        "\". "))
        << catalog.error().message();
    EXPECT_EQ(AppLocalizations::delegate.load(locale), nullptr);
  }
}

// The list is spot-checked at its two ends and at index 9. In code order ar, be, bg, bn, ca, cs,
// da, de and el come before en, which gives en that index, so a language inserted ahead of it
// shifts the number.
TEST(AppLocalizations, SupportedLocaleList) {
  const auto& locales = supportedLocales();
  ASSERT_EQ(locales.size(), 48u);
  EXPECT_EQ(locales.front(), Locale("ar"));
  EXPECT_EQ(locales[9], Locale("en"));
  EXPECT_EQ(locales.back(), Locale("zh"));
  for (const auto& l : locales) EXPECT_TRUE(l.isLanguageOnly());
  // This is the reverse of the first test: there each supported code needs a catalog, here each
  // compiled catalog needs to be a supported code. Together they keep the two lists equal.
  for (std::string_view code : compiledCatalogCodes())
    EXPECT_TRUE(IsSupportedLanguageCode(code)) << code;
}

// English is the yardstick for the translated catalogs, which are compared with it text by text,
// so its wording is pinned here as literals. A deliberate change to one of these texts has to be
// made here as well.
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
  // English uses the singular for 1 alone, so 21 takes the plural although it ends in 1; in ru, hr
  // and lv 21 goes with 1 instead.
  EXPECT_EQ(en.serversCount(21), "21 servers");
  EXPECT_EQ(en.serversNoResults("x"), "No results for “x”");
  EXPECT_EQ(en.serversServerN(3), "Server 3");
  EXPECT_EQ(en.switchServerMessage("Germany"), "Reconnect to Germany");
  EXPECT_EQ(en.updateAvailableMessage("2.0"),
            "Kelbo 2.0 is out. Install it to stay on a supported build.");
  EXPECT_EQ(en.updateRequiredVersion("2.0"), "Latest version: 2.0");
  EXPECT_EQ(en.homeShareMessage("https://example.com"),
            "Get Kelbo — fast, secure, unlimited VPN. Download it here: https://example.com");
  // The speed test values are passed as text, so a dash takes the place of a figure and the unit
  // still follows it.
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
    // Keys are walked by number, which relies on MessageKey running from 0 to kMessageKeyCount - 1
    // without gaps. A new key is then covered without touching this test.
    for (size_t i = 0; i < l10n::kMessageKeyCount; ++i) {
      auto key = static_cast<l10n::MessageKey>(i);
      // EXPECT lets the loop go on after a bad text, so one run lists the bad keys of this catalog
      // by name.
      EXPECT_TRUE(l10n::ValidateMessage(key, c.text(key))) << l10n::MessageKeyName(key);
    }
    EXPECT_EQ(c.appName(), "Kelbo");
    // Begin and end come from two separate calls, so killSwitchHeadline must return a reference to
    // one stored string; returned by value, the two iterators would belong to different objects.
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
    // An empty link must still leave the sentence around it.
    EXPECT_FALSE(c.homeShareMessage("").empty());
    // The counts are spread over the usual plural groups: the small exact ones, 11 against 21, and
    // the hundreds, where some languages start their pattern again.
    for (int64_t n : {0, 1, 2, 3, 5, 11, 21, 100, 101})
      EXPECT_FALSE(c.serversCount(n).empty()) << n;
    EXPECT_NE(c.serversCount(25).find("25"), std::string::npos);
  }
}

// ---- translated catalogs ------------------------------------------------------------------
// The checks below run over each of the 47 translated catalogs; a missing one fails them.

std::unique_ptr<AppLocalizations> Translated(std::string_view code) {
  auto catalog = lookupAppLocalizations(Locale(code));
  // Finding some catalog is not enough: one that reports another language would let the checks run
  // on the wrong texts, so it is treated as missing. The failure is recorded here, so a caller
  // that gets null can simply skip its block, as ServerCountForms does.
  if (!catalog || (*catalog)->catalogLocale() != code) {
    ADD_FAILURE() << "no catalog of its own for " << code;
    return nullptr;
  }
  // The catalog sits inside the local lookup result, so it has to be moved out explicitly; a
  // unique_ptr cannot be copied. The caller owns it from here on.
  return std::move(*catalog);
}

// English is left out because it is the text the others are compared with; it would fail the rule
// that common texts differ from English.
std::vector<std::string> TranslatedCodes() {
  std::vector<std::string> out;
  for (std::string_view code : kSupportedLanguageCodes) {
    if (code != "en") out.emplace_back(code);
  }
  return out;
}

bool In(std::initializer_list<std::string_view> codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Keys the app shell reads beyond the common message table: translated freely, outside the
// rules on identical and shared texts below.
bool IsShellOnlyKey(std::string_view name) {
  // The match is by prefix, so a new key that starts with either word leaves the common table, and
  // the rules built on it, without any further entry.
  return name.starts_with("rateUs") || name.starts_with("appUpdate");
}

// The plain texts of the common message table.
std::vector<MessageKey> CommonPlainKeys() {
  std::vector<MessageKey> out;
  for (size_t i = 0; i < l10n::kMessageKeyCount; ++i) {
    auto key = static_cast<MessageKey>(i);
    // Messages with arguments are left out because many cannot differ from English: most languages
    // write "42 Mbps" exactly as English does. UnitsAndLabels and ArgumentPlacement check those by
    // rule instead.
    if (l10n::MessageArgs(key).empty() && !IsShellOnlyKey(l10n::MessageKeyName(key)))
      out.push_back(key);
  }
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code points.
// "ó" is two bytes but counts as 1, and a curly quote is three bytes but counts as 1. A combining
// vowel sign is a code point of its own, so a consonant that carries one counts as 2.
size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Bytes of multi-byte UTF-8 characters are 0x80 or higher and cannot match, so this tells whether
// plain Latin letters are mixed into text of another script. Accented Latin letters are not seen.
bool HasAsciiLetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Digits of other scripts do not count, which lets the bn test tell a Bengali 1 from an ASCII 1.
bool HasAsciiDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A plural text with its count written as "#": two counts in the same form read the same.
std::string Shape(const AppLocalizations& c, int64_t n) {
  // Traced for English: with n = 21 the text "21 servers" has its hit at 0, so "#" is written and
  // the next pass adds the tail, giving "# servers"; n = 1 gives "# server". A text that spells
  // the count in words or in non-ASCII digits has no hit and comes back unchanged, so a missing
  // "#" means that the number is not shown in ASCII digits.
  std::string text = c.serversCount(n);
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t pos = 0;;) {
    size_t hit = text.find(digits, pos);
    out.append(text, pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (hit == std::string::npos) break;
    out += '#';
    // Moving past the whole number keeps the search going forward; the digits are never empty, so
    // the loop ends.
    pos = hit + digits.size();
  }
  return out;
}

// Texts that a language keeps exactly as the English catalog has them, beyond the few that
// every language keeps. Every other common text must be translated.
const std::map<std::string_view, std::vector<std::string_view>>& KeptEnglish() {
  // Built once on first use and returned by reference. Keys and names are views of string
  // literals, which live as long as the program. A language that keeps nothing extra still needs
  // its empty row, because the test requires a row for each translated code.
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {"ar", {}},
      {"be", {}},
      {"bg", {}},
      {"bn", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"ca",
       {"homeCategoryAiPick", "homeCategoryStreaming", "multiHopAiShuffle", "multiHopInternet",
        "onboardingFeatureStreaming", "settingsSectionGeneral", "speedTestJitter",
        "speedTestProtocol"}},
      {"cs",
       {"alertOk", "homeCategoryBusiness", "homeCategoryStreaming", "multiHopInternet",
        "onboardingFeatureStreaming", "onboardingReview3Name"}},
      {"da",
       {"alertOk", "homeCategoryAiPick", "homeCategoryStreaming", "homeSession",
        "multiHopAiShuffle", "multiHopInternet", "onboardingFeatureStreaming",
        "onboardingReview3Name", "speedTestDownload", "speedTestJitter", "speedTestUpload",
        "updateAvailableAction"}},
      {"de",
       {"alertOk", "homeCategoryBusiness", "homeCategoryGaming", "homeCategoryStreaming",
        "homeTabTools", "multiHopInternet", "onboardingFeatureStreaming", "onboardingReview2Name",
        "onboardingReview3Name", "speedTestDownload", "speedTestJitter", "speedTestUpload",
        "toolsTitle"}},
      {"el",
       {"alertOk", "homeCategoryGaming", "homeCategoryStreaming", "onboardingFeatureStreaming",
        "speedTestJitter", "speedTestTitle", "toolsSpeedTestTitle"}},
      {"es",
       {"homeCategoryGaming", "homeCategoryStreaming", "multiHopInternet",
        "onboardingFeatureStreaming", "onboardingReview3Name", "settingsSectionGeneral",
        "speedTestJitter"}},
      {"et", {"multiHopInternet", "onboardingReview3Name"}},
      {"fi", {"alertOk", "multiHopInternet", "onboardingReview3Name"}},
      {"fr",
       {"alertOk", "homeCategoryGaming", "homeCategoryStreaming", "homeSession", "multiHopInternet",
        "notificationChannelMessagesName", "onboardingFeatureStreaming", "onboardingReview3Name"}},
      {"ga", {"homeCategoryAiPick", "multiHopAiShuffle", "speedTestJitter"}},
      {"he", {}},
      {"hi", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"hr",
       {"homeCategoryGaming", "homeCategoryStreaming", "multiHopInternet",
        "onboardingFeatureStreaming", "onboardingReview3Name"}},
      {"hu",
       {"alertOk", "homeCategoryAiPick", "homeCategoryStreaming", "multiHopAiShuffle",
        "multiHopInternet", "onboardingFeatureStreaming", "speedTestJitter"}},
      {"hy", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"id",
       {"alertOk", "homeCategoryAiPick", "homeCategoryGaming", "homeCategoryStreaming",
        "loginEmailLabel", "multiHopAiShuffle", "multiHopInternet", "onboardingFeatureStreaming",
        "registerEmailLabel", "speedTestJitter"}},
      {"is", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"it",
       {"alertOk", "homeCategoryBusiness", "homeCategoryGaming", "homeCategoryStreaming",
        "loginPasswordLabel", "multiHopInternet", "onboardingFeatureStreaming",
        "registerPasswordLabel", "settingsSectionAccount", "speedTestDownload", "speedTestJitter",
        "speedTestTitle", "speedTestUpload", "toolsSpeedTestTitle"}},
      {"ja", {"alertOk", "homeCategoryAiPick", "multiHopAiShuffle"}},
      {"ka", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"kk", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"ko", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"lt", {}},
      {"lv", {}},
      {"mk", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"ms",
       {"alertOk", "homeCategoryAiPick", "multiHopAiShuffle", "multiHopInternet",
        "speedTestJitter"}},
      {"mt",
       {"homeCategoryAiPick", "homeCategoryStreaming", "loginEmailLabel", "loginPasswordLabel",
        "multiHopAiShuffle", "multiHopInternet", "onboardingFeatureStreaming", "registerEmailLabel",
        "registerPasswordLabel", "serversTitle", "settingsTitle", "speedTestDownload",
        "speedTestJitter", "speedTestUpload"}},
      {"nb",
       {"alertOk", "homeCategoryAiPick", "multiHopAiShuffle", "onboardingReview3Name",
        "speedTestJitter"}},
      {"nl",
       {"alertOk", "homeCategoryGaming", "homeCategoryStreaming", "homeTabTools",
        "multiHopInternet", "onboardingFeatureStreaming", "onboardingReview3Name", "serversTitle",
        "settingsSectionAccount", "speedTestDownload", "speedTestJitter", "speedTestProtocol",
        "speedTestUpload", "toolsTitle", "updateAvailableLater"}},
      {"pl",
       {"alertOk", "homeCategoryStreaming", "multiHopInternet", "onboardingFeatureStreaming",
        "onboardingReview3Name", "speedTestJitter"}},
      {"pt",
       {"alertOk", "homeCategoryStreaming", "multiHopInternet", "onboardingFeatureStreaming",
        "onboardingReview3Name", "speedTestDownload", "speedTestJitter", "speedTestUpload"}},
      {"ro",
       {"alertOk", "homeCategoryBusiness", "homeCategoryGaming", "homeCategoryStreaming",
        "multiHopInternet", "onboardingFeatureStreaming", "privacyAccept", "settingsSectionGeneral",
        "speedTestJitter", "speedTestProtocol"}},
      {"ru", {}},
      {"sk",
       {"alertOk", "homeCategoryStreaming", "multiHopInternet", "onboardingFeatureStreaming",
        "onboardingReview3Name"}},
      {"sl", {"multiHopInternet", "onboardingReview3Name"}},
      {"sq",
       {"homeCategoryAiPick", "loginEmailLabel", "multiHopAiShuffle", "registerEmailLabel",
        "speedTestJitter"}},
      {"sr", {"homeCategoryAiPick", "multiHopAiShuffle", "multiHopInternet"}},
      {"sv",
       {"alertOk", "homeCategoryAiPick", "homeCategoryStreaming", "homeSession",
        "multiHopAiShuffle", "multiHopInternet", "onboardingFeatureStreaming",
        "onboardingReview3Name", "speedTestJitter"}},
      {"ta", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"th", {"homeCategoryAiPick", "multiHopAiShuffle"}},
      {"tr", {"homeCategoryAiPick", "multiHopAiShuffle", "speedTestJitter"}},
      {"uk", {}},
      {"zh", {"homeCategoryAiPick", "multiHopAiShuffle"}},
  };
  return table;
}

// The check works in both directions: a listed text must equal English and an unlisted one must
// differ. Translating a text that the table lists therefore means removing its entry, just as
// leaving one in English means adding it.
TEST(TranslatedCatalogs, KeepEnglishOnlyWhereTheLanguageDoes) {
  AppLocalizationsEn en;
  // Each translated code is looked up below, so the exact count is what catches a leftover row for
  // a language that is no longer there.
  EXPECT_EQ(KeptEnglish().size(), 47u);
  for (const std::string& code : TranslatedCodes()) {
    SCOPED_TRACE(code);
    auto c = Translated(code);
    ASSERT_TRUE(c);
    auto row = KeptEnglish().find(code);
    ASSERT_NE(row, KeptEnglish().end());
    // The row is copied into a set so that the shared names can be added without changing the
    // static table.
    std::set<std::string_view> kept(row->second.begin(), row->second.end());
    // The same everywhere, and the product's own terms that only ar and he translate.
    kept.insert({"appName", "homeTabVpn", "settingsSectionVpn", "onboardingFeatureAes256"});
    // For ar and he these five names stay out of the set, so an English text there fails in the
    // else branch below.
    if (code != "ar" && code != "he") {
      kept.insert({"multiHopTitle", "homeTabMultiHop", "onboardingFeatureKillSwitch",
                   "homeTabKillSwitch", "killSwitchTitle"});
    }
    for (MessageKey key : CommonPlainKeys()) {
      std::string_view name = l10n::MessageKeyName(key);
      if (kept.contains(name)) {
        EXPECT_EQ(c->text(key), en.text(key)) << name;
      } else {
        EXPECT_NE(c->text(key), en.text(key)) << name << " is left in English";
      }
    }
  }
}

// The comparison with English would still pass if a text changed in English and in the
// translations together. Literals here hold the product name and the technical terms fixed.
TEST(TranslatedCatalogs, FixedTexts) {
  for (const std::string& code : TranslatedCodes()) {
    SCOPED_TRACE(code);
    auto c = Translated(code);
    EXPECT_EQ(c->appName(), "Kelbo");
    EXPECT_EQ(c->homeTabVpn(), "VPN");
    EXPECT_EQ(c->settingsSectionVpn(), "VPN");
    EXPECT_EQ(c->onboardingFeatureAes256(), "AES-256");
    // Arabic has separate wordings for the screen title and the tab, so neither may be copied over
    // the other.
    if (code == "ar") {
      EXPECT_NE(c->multiHopTitle(), c->homeTabMultiHop());
    }
    EXPECT_EQ(std::count(c->killSwitchHeadline().begin(), c->killSwitchHeadline().end(), '\n'), 1);
    // With exactly one line break, and not at either end, the headline has text both above and
    // below it.
    EXPECT_NE(c->killSwitchHeadline().front(), '\n');
    EXPECT_NE(c->killSwitchHeadline().back(), '\n');
  }
}

// Texts that appear on several screens are stored under separate keys, so nothing but this test
// keeps them equal. Changing one member of a group, such as loginErrorNetwork, means changing the
// rest of it in the same catalog.
TEST(TranslatedCatalogs, SharedTextsAgree) {
  const std::vector<std::vector<MessageKey>> groups = {
      {MessageKey::homeTabVpn, MessageKey::settingsSectionVpn},
      {MessageKey::multiHopSwitchButton, MessageKey::switchServerConfirm},
      {MessageKey::homeTabKillSwitch, MessageKey::killSwitchTitle,
       MessageKey::onboardingFeatureKillSwitch},
      {MessageKey::onboardingNext, MessageKey::welcomeContinue},
      {MessageKey::registerLoginPrompt, MessageKey::welcomeLoginPrompt},
      {MessageKey::loginEmailLabel, MessageKey::registerEmailLabel},
      {MessageKey::loginEmailHint, MessageKey::registerEmailHint},
      {MessageKey::loginPasswordLabel, MessageKey::registerPasswordLabel},
      {MessageKey::loginPasswordHint, MessageKey::registerPasswordHint},
      {MessageKey::loginErrorInvalidEmail, MessageKey::registerErrorInvalidEmail,
       MessageKey::resetErrorInvalidEmail},
      {MessageKey::loginErrorNetwork, MessageKey::registerErrorNetwork,
       MessageKey::resetErrorNetwork},
      {MessageKey::loginErrorOther, MessageKey::registerErrorOther, MessageKey::resetErrorOther},
  };
  for (const std::string& code : TranslatedCodes()) {
    SCOPED_TRACE(code);
    auto c = Translated(code);
    for (const auto& group : groups) {
      for (MessageKey key : group) {
        // Each key is compared with the first of its group, which is enough to make the whole
        // group equal; the first one's comparison with itself passes trivially.
        EXPECT_EQ(c->text(key), c->text(group.front()))
            << l10n::MessageKeyName(key) << " vs " << l10n::MessageKeyName(group.front());
      }
    }
    // The home banner reuses the register title, except where bg words the banner apart.
    if (code == "bg") {
      EXPECT_NE(c->homeCreateAccountTitle(), c->registerTitle());
    } else {
      EXPECT_EQ(c->homeCreateAccountTitle(), c->registerTitle());
    }
  }
}

// The list is exact both ways: the name must appear in each text listed and in no other text of
// the common table. Moving the name into or out of a message therefore needs a change in each
// translation and in this set.
TEST(TranslatedCatalogs, ProductNameOnlyWhereItBelongs) {
  const std::set<std::string_view> named = {
      "appName",
      "homeShareMessage",
      "updateAvailableMessage",
      "updateRequiredBody",
      "onboarding4Subtitle",
      "onboardingReview1Text",
      "killSwitchAlwaysOnMessage",
      "killSwitchConfirmMessage",
      "killSwitchDisableConfirmMessage",
      "killSwitchNoHelperMessage",
      "vpnErrorExtensionApproval",
      "vpnErrorExtensionDisabled",
      "vpnErrorMoveToApplications",
      "vpnErrorOtherVpn",
      "vpnErrorProfileStuck",
      "vpnErrorServiceUnavailable",
      "vpnNotAllowedMessage",
      "vpnPermissionMessage",
  };
  for (const std::string& code : TranslatedCodes()) {
    SCOPED_TRACE(code);
    auto c = Translated(code);
    // This walks all keys rather than CommonPlainKeys, because messages with arguments, such as
    // homeShareMessage, must carry the name too.
    for (size_t i = 0; i < l10n::kMessageKeyCount; ++i) {
      auto key = static_cast<MessageKey>(i);
      std::string_view name = l10n::MessageKeyName(key);
      if (IsShellOnlyKey(name)) continue;
      // Hungarian case endings lengthen the final vowel: "Kelbót", "Kelbónak".
      const std::string& text = c->text(key);
      // Endings added after the plain name still match, since this is a substring search. The
      // Hungarian "ó" is a different byte sequence from "o", so "Kelbót" needs a search of its
      // own.
      bool hasName = text.find("Kelbo") != std::string::npos ||
                     (code == "hu" && text.find("Kelbó") != std::string::npos);
      EXPECT_EQ(hasName, named.contains(name)) << name;
    }
  }
}

// Reviewer names must read as a first name, one space, an initial and a full stop. The script of
// the two parts depends on the language; one that is in neither list below is held only to an
// initial of one character.
TEST(TranslatedCatalogs, Reviews) {
  for (const std::string& code : TranslatedCodes()) {
    SCOPED_TRACE(code);
    auto c = Translated(code);
    bool nonLatin = In(
        {"ar", "be", "bg", "bn", "el", "he", "hi", "hy", "ka", "kk", "mk", "ru", "ta", "uk"}, code);
    bool latinInitial = In({"ja", "ko", "th", "zh"}, code);
    for (const std::string& name :
         {c->onboardingReview1Name(), c->onboardingReview2Name(), c->onboardingReview3Name()}) {
      SCOPED_TRACE(name);
      size_t space = name.find(' ');
      ASSERT_NE(space, std::string::npos);
      ASSERT_TRUE(EndsWith(name, "."));
      std::string_view first(name.data(), space);
      // For "Anna K." the space is at 4 and the size is 7, so the view starts at 5 and is 7 - 4 -
      // 2 = 1 byte long: "K". The two asserts above keep the subtraction from wrapping, since a
      // full stop after the space makes the size at least space + 2.
      std::string_view initial(name.data() + space + 1, name.size() - space - 2);
      EXPECT_FALSE(first.empty());
      // A second space would mean a third name part.
      EXPECT_EQ(initial.find(' '), std::string_view::npos);
      if (latinInitial) {
        EXPECT_FALSE(HasAsciiLetter(first));
        // The size must be known to be 1 before the byte is read; it also rules out an accented or
        // full-width letter, which takes more than one byte.
        ASSERT_EQ(initial.size(), 1u);
        EXPECT_TRUE(initial[0] >= 'A' && initial[0] <= 'Z');
      } else if (nonLatin) {
        EXPECT_FALSE(HasAsciiLetter(first));
        EXPECT_FALSE(HasAsciiLetter(initial));
        EXPECT_GE(CodePoints(initial), 1u);
        EXPECT_LE(CodePoints(initial), 2u);  // a consonant may carry its vowel sign
      } else {
        EXPECT_EQ(CodePoints(initial), 1u);
      }
    }
    for (const std::string& text :
         {c->onboardingReview1Text(), c->onboardingReview2Text(), c->onboardingReview3Text()}) {
      // A single quote mark would pass as both the first and the last byte; three bytes guarantee
      // something between two marks. The marks are the plain ASCII ones in each language.
      ASSERT_GE(text.size(), 3u);
      EXPECT_EQ(text.front(), '"') << text;
      EXPECT_EQ(text.back(), '"') << text;
    }
    // Where the feature list reads "0 logs" rather than "no logs".
    if (In({"bn", "hi", "hy", "ka", "ta"}, code)) {
      // The space belongs to the prefix, so the zero must stand alone as the figure. bn uses its
      // own digit here, although its server count for 0 starts with an ASCII zero.
      std::string zero = code == "bn" ? "০ " : "0 ";
      EXPECT_TRUE(StartsWith(c->onboardingFeatureNoLogs(), zero)) << c->onboardingFeatureNoLogs();
      EXPECT_TRUE(StartsWith(c->onboardingFeatureNoTrackers(), zero))
          << c->onboardingFeatureNoTrackers();
    }
  }
}

TEST(TranslatedCatalogs, UnitsAndLabels) {
  for (const std::string& code : TranslatedCodes()) {
    SCOPED_TRACE(code);
    auto c = Translated(code);
    // The first matching condition decides, and languages not named fall through to "Mbps". The
    // unit texts are compared whole below, so the space ahead of the unit has to match byte for
    // byte as well.
    std::string mbps = code == "de"                                     ? "Mbit/s"
                       : In({"cs", "et", "hr", "lt", "lv", "pl"}, code) ? "Mb/s"
                       : code == "ru"                                   ? "Мбит/с"
                       : In({"be", "uk"}, code)                         ? "Мбіт/с"
                                                                        : "Mbps";
    std::string ms = In({"be", "ru", "uk"}, code) ? "мс" : "ms";
    std::string pct = In({"ar", "he"}, code) ? "%" : " %";
    // The empty value shows that arguments are put in without trimming: the result is the space
    // and the unit alone.
    for (std::string value : {"42", "-", ""}) {
      EXPECT_EQ(c->speedTestMbps(value), value + " " + mbps);
      EXPECT_EQ(c->speedTestMs(value), value + " " + ms);
      EXPECT_EQ(c->speedTestPercent(value), value + pct);
    }

    // "Label: argument", with the language's own colon.
    for (const std::string& text :
         {c->updateRequiredVersion("7.1.0"), c->vpnErrorSupportCode("7.1.0")}) {
      // French sets a space before the colon, and Chinese uses the full-width colon with no space
      // after it. For hy only the space before the argument is fixed. The last branch also rejects
      // the French spacing, which would otherwise satisfy its own check.
      if (code == "fr") {
        EXPECT_TRUE(EndsWith(text, " : 7.1.0")) << text;
      } else if (code == "zh") {
        EXPECT_TRUE(EndsWith(text, "：7.1.0")) << text;
      } else if (code == "hy") {
        EXPECT_TRUE(EndsWith(text, " 7.1.0")) << text;
      } else {
        EXPECT_TRUE(EndsWith(text, ": 7.1.0")) << text;
        EXPECT_FALSE(EndsWith(text, " : 7.1.0")) << text;
      }
      // A bare ": 7.1.0" is 5 + 2 = 7 bytes, so in the common form anything longer has a label in
      // front.
      EXPECT_GT(text.size(), std::string("7.1.0").size() + 2);
    }

    std::string version = c->settingsVersion("1.4.2", "57");
    // ja and zh put the build number in full-width brackets with no space before them; the others
    // use ASCII brackets after a space, and hu also needs a colon after its label.
    if (In({"ja", "zh"}, code)) {
      EXPECT_TRUE(EndsWith(version, "1.4.2（57）")) << version;
    } else {
      EXPECT_TRUE(EndsWith(version, " 1.4.2 (57)")) << version;
      if (code == "hu") {
        EXPECT_TRUE(EndsWith(version, ": 1.4.2 (57)")) << version;
      }
    }
    // The number may not come first: a word for "version" has to lead.
    EXPECT_FALSE(StartsWith(version, "1.4.2")) << version;

    std::string server = c->serversServerN(12);
    if (code == "hu") {
      EXPECT_EQ(server, "12. szerver");
    } else if (code == "kk") {
      EXPECT_EQ(server, "12-сервер");
    } else {
      EXPECT_TRUE(EndsWith(server, " 12")) << server;
      // Cutting the last 3 bytes removes " 12"; a digit in what remains would mean that the number
      // appears twice.
      EXPECT_FALSE(HasAsciiDigit(server.substr(0, server.size() - 3))) << server;
    }
  }
}

// Word order differs by language, so each message is filled with a marker and the marker's
// position is checked. A language not named in a list follows the last branch of that list.
TEST(TranslatedCatalogs, ArgumentPlacement) {
  for (const std::string& code : TranslatedCodes()) {
    SCOPED_TRACE(code);
    auto c = Translated(code);

    // The query in quotation marks, before or after the sentence or with words on both sides.
    std::string noResults = c->serversNoResults("QQ");
    size_t q = noResults.find("QQ");
    ASSERT_NE(q, std::string::npos) << noResults;
    // The text is split around the 2-byte marker. For the English “QQ” pattern, the part after it
    // is one closing mark: three bytes but one code point, which is why the lengths below are
    // counted in code points.
    std::string_view before(noResults.data(), q);
    std::string_view after(noResults.data() + q + 2, noResults.size() - q - 2);
    if (In({"bn", "hi", "hy", "ja", "ka", "kk", "ko", "ta", "tr"}, code)) {
      // At most one and at least one: exactly the opening mark comes before the query, so the
      // whole sentence follows it.
      EXPECT_LE(CodePoints(before), 1u) << noResults;
      EXPECT_GE(CodePoints(before), 1u) << noResults;
      EXPECT_GT(CodePoints(after), 2u) << noResults;
    } else if (In({"et", "zh"}, code)) {
      EXPECT_GT(CodePoints(before), 2u) << noResults;
      EXPECT_GT(CodePoints(after), 2u) << noResults;
    } else if (code == "fr") {
      // The French marks have a space inside them, which leaves two code points after the query,
      // so the general branch would not fit.
      EXPECT_TRUE(EndsWith(noResults, "« QQ »")) << noResults;
    } else if (code == "pt") {
      EXPECT_TRUE(EndsWith(noResults, "\"QQ\"")) << noResults;
    } else {
      EXPECT_GT(CodePoints(before), 2u) << noResults;
      EXPECT_EQ(CodePoints(after), 1u) << noResults;
    }

    std::string sw = c->switchServerMessage("QQ");
    if (In({"bn", "hi", "ja", "kk", "ko", "ta", "tr"}, code)) {
      EXPECT_TRUE(StartsWith(sw, "QQ")) << sw;
    } else if (In({"da", "hy", "nb", "sv"}, code)) {
      // The server name stands inside the sentence, with text on both sides.
      EXPECT_FALSE(StartsWith(sw, "QQ")) << sw;
      EXPECT_FALSE(EndsWith(sw, "QQ")) << sw;
    } else if (In({"th", "zh"}, code)) {
      EXPECT_TRUE(EndsWith(sw, "QQ")) << sw;
      // Thai and Chinese put no space before the name, while the last branch requires one.
      EXPECT_FALSE(EndsWith(sw, " QQ")) << sw;
    } else {
      EXPECT_TRUE(EndsWith(sw, " QQ")) << sw;
    }
    EXPECT_GT(c->switchServerMessage("").size(), 0u);

    // The product name and the version stand together, except where he leads with the version.
    std::string update = c->updateAvailableMessage("3.2.1");
    if (code == "he") {
      size_t v = update.find("3.2.1");
      ASSERT_NE(v, std::string::npos) << update;
      // Only the order is settled here; that the name is present in this message is required by
      // ProductNameOnlyWhereItBelongs.
      EXPECT_LT(v, update.find("Kelbo")) << update;
    } else {
      EXPECT_NE(update.find("Kelbo 3.2.1"), std::string::npos) << update;
    }

    // The share text is one sentence ahead of the link, whatever the link.
    std::string share = c->homeShareMessage("https://example.org/");
    std::string otherShare = c->homeShareMessage("L");
    ASSERT_TRUE(EndsWith(share, "https://example.org/")) << share;
    ASSERT_TRUE(EndsWith(otherShare, "L")) << otherShare;
    // The first link is 20 bytes long and the second is 1, so cutting them off must leave the same
    // lead text. Changing the sample link means changing the 20. The asserts above guarantee that
    // both strings are long enough to cut.
    EXPECT_EQ(share.substr(0, share.size() - 20), otherShare.substr(0, otherShare.size() - 1));
    std::string lead = otherShare.substr(0, otherShare.size() - 1);
    // The lead must end ready for the link: a full-width colon in zh, a space without a colon in
    // hy, and a colon with a space elsewhere.
    if (code == "zh") {
      EXPECT_TRUE(EndsWith(lead, "：")) << lead;
    } else if (code == "hy") {
      EXPECT_TRUE(EndsWith(lead, " ")) << lead;
      EXPECT_FALSE(EndsWith(lead, ": ")) << lead;
    } else {
      EXPECT_TRUE(EndsWith(lead, ": ")) << lead;
    }
  }
}

// ---- server counts --------------------------------------------------------------------------

TEST(TranslatedCatalogs, ServerCountShowsTheCount) {
  for (const std::string& code : TranslatedCodes()) {
    SCOPED_TRACE(code);
    auto c = Translated(code);
    // The list starts at 3 because 0, 1 and 2 may be written as words. The digits must be
    // unbroken, so 1000 may not contain a thousands separator.
    for (int64_t n : {3, 4, 5, 7, 11, 12, 19, 20, 21, 22, 25, 100, 101, 111, 1000, 1021}) {
      EXPECT_NE(c->serversCount(n).find(std::to_string(n)), std::string::npos)
          << n << ": " << c->serversCount(n);
    }
    // Only the word forms of the exact small counts go without digits.
    bool wordZero = In({"ar", "he"}, code);
    // bn is listed because it writes 1 with a Bengali digit, which a search for the ASCII digit
    // does not find.
    bool wordOne = In({"ar", "he", "mt", "bn"}, code);
    bool wordTwo = code == "ar";
    if (!wordZero) {
      EXPECT_NE(Shape(*c, 0).find('#'), std::string::npos) << c->serversCount(0);
    }
    if (!wordOne) {
      EXPECT_NE(Shape(*c, 1).find('#'), std::string::npos) << c->serversCount(1);
    }
    if (!wordTwo) {
      EXPECT_NE(Shape(*c, 2).find('#'), std::string::npos) << c->serversCount(2);
    }
    // This must hold even where nouns have no plural, since the number itself differs; it catches
    // a catalog that gives one text for both counts.
    EXPECT_NE(c->serversCount(1), c->serversCount(5));
  }
}

TEST(TranslatedCatalogs, ServerCountForms) {
  // Each count is compared with the first in its list, after the numbers are replaced by "#", so
  // only the wording and the noun form matter.
  auto sameShape = [](const AppLocalizations& c, std::initializer_list<int64_t> counts) {
    for (int64_t n : counts) {
      EXPECT_EQ(Shape(c, n), Shape(c, *counts.begin()))
          << n << ": " << c.serversCount(n) << " vs " << c.serversCount(*counts.begin());
    }
  };
  if (auto ar = Translated("ar")) {
    SCOPED_TRACE("ar");
    for (int64_t n : {0, 1, 2}) EXPECT_FALSE(HasAsciiDigit(ar->serversCount(n))) << n;
    EXPECT_NE(ar->serversCount(0), ar->serversCount(1));
    EXPECT_NE(ar->serversCount(1), ar->serversCount(2));
    EXPECT_NE(ar->serversCount(0), ar->serversCount(2));
    // From 3 up, the Arabic form follows the count modulo 100: 3 to 10 share one form, 11 to 99
    // another, and 0 to 2 a third. So 103 goes with 3, 111 with 11, and 102 with 100 rather than
    // with 2.
    sameShape(*ar, {3, 4, 7, 10, 103, 110});
    sameShape(*ar, {11, 12, 50, 99, 111, 199});
    sameShape(*ar, {100, 101, 102, 200, 1000});
    EXPECT_NE(Shape(*ar, 3), Shape(*ar, 11));
    EXPECT_NE(Shape(*ar, 11), Shape(*ar, 100));
    EXPECT_NE(Shape(*ar, 3), Shape(*ar, 100));
  }
  if (auto he = Translated("he")) {
    SCOPED_TRACE("he");
    EXPECT_FALSE(HasAsciiDigit(he->serversCount(0)));
    EXPECT_FALSE(HasAsciiDigit(he->serversCount(1)));
    EXPECT_NE(he->serversCount(0), he->serversCount(1));
    // From 2 upward he uses one form, so 2 gets digits here, unlike in ar.
    sameShape(*he, {2, 3, 5, 10, 20, 21, 100});
  }
  if (auto lv = Translated("lv")) {
    SCOPED_TRACE("lv");
    EXPECT_NE(lv->serversCount(0).find('0'), std::string::npos);
    // Latvian groups 0 with the round tens and with 11 to 19. A last digit of 1 takes the second
    // form except in 11, so 21 and 101 go with 1, and the remaining counts take the third.
    sameShape(*lv, {0, 10, 11, 15, 19, 20, 30, 100});
    sameShape(*lv, {1, 21, 31, 101});
    sameShape(*lv, {2, 3, 9, 22, 25});
    EXPECT_NE(Shape(*lv, 0), Shape(*lv, 1));
    EXPECT_NE(Shape(*lv, 0), Shape(*lv, 2));
    EXPECT_NE(Shape(*lv, 1), Shape(*lv, 2));
  }
  if (auto ru = Translated("ru")) {
    SCOPED_TRACE("ru");
    // Position 0 means that the text starts with the count.
    EXPECT_EQ(ru->serversCount(1).find('1'), 0u);
    // The last digit decides in Russian: 1 takes one form, 2 to 4 another, the rest a third.
    // Counts ending in 11 to 14 are the exception and go with the third, so 12 reads like 5 while
    // 22 reads like 2.
    sameShape(*ru, {1, 21, 31, 101});
    sameShape(*ru, {2, 3, 4, 22, 34});
    sameShape(*ru, {0, 5, 11, 12, 14, 20, 25, 100});
    EXPECT_NE(Shape(*ru, 1), Shape(*ru, 2));
    EXPECT_NE(Shape(*ru, 2), Shape(*ru, 5));
    EXPECT_NE(Shape(*ru, 1), Shape(*ru, 5));
  }
  if (auto hr = Translated("hr")) {
    SCOPED_TRACE("hr");
    sameShape(*hr, {1, 21, 31, 101});
    // As in ru, 11 must not take the form that 21 shares with 1.
    EXPECT_NE(Shape(*hr, 11), Shape(*hr, 21));
    EXPECT_NE(Shape(*hr, 1), Shape(*hr, 5));
  }
  if (auto pt = Translated("pt")) {
    SCOPED_TRACE("pt");
    EXPECT_NE(pt->serversCount(0).find('0'), std::string::npos);
    // Zero takes the singular noun in this catalog; the plural starts at 2.
    sameShape(*pt, {0, 1});
    EXPECT_NE(Shape(*pt, 1), Shape(*pt, 2));
  }
  // The count 0 reads as the count and the singular noun.
  for (std::string_view code : {"hi", "hy"}) {
    if (auto c = Translated(code)) {
      SCOPED_TRACE(code);
      sameShape(*c, {0, 1});
    }
  }
  if (auto bn = Translated("bn")) {
    // The count 1 is written with the Bengali digit; 0 reads the same with its own digit.
    std::string one = bn->serversCount(1);
    // The prefix has to be confirmed before it is cut off below. The cut uses the byte length of
    // the digit, because a Bengali digit takes several bytes.
    ASSERT_TRUE(StartsWith(one, "১")) << one;
    EXPECT_EQ(bn->serversCount(0), "0" + one.substr(std::string("১").size()));
    EXPECT_FALSE(HasAsciiDigit(one));
  }
  for (std::string_view code : {"id", "ja", "ko", "ms", "th", "zh"}) {
    if (auto c = Translated(code)) {
      SCOPED_TRACE(code);
      // These languages do not inflect the noun for number, so the count alone may change.
      sameShape(*c, {0, 1, 2, 3, 5, 11, 21, 100, 101});
    }
  }
}

}  // namespace
}  // namespace kelbo::app
