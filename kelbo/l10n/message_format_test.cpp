/*
 * Exercises the message templates through their public functions, from key lookup and validation
 * to filling in and plural choice. The cases use real message keys, so a change to a key's
 * declared arguments can break them even if the parser is untouched. The plural expectations also
 * rest on the CLDR data that ICU carries.
 */
#include "kelbo/l10n/message_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelbo::app::l10n {
namespace {

// Formats any text as if it were the catalog's entry for serversCount. The placeholder has to be
// called count, the argument that key declares; with another name the parse fails and the raw text
// comes back.
std::string Count(std::string_view text, std::string_view locale, int64_t n) {
  MessageArg arg = n;
  return FormatMessage(MessageKey::serversCount, text, std::span<const MessageArg>(&arg, 1),
                       locale);
}

TEST(MessageFormat, KeyRegistry) {
  // Adding or removing a key changes this total, and giving a plain key its first argument changes
  // the count of 12 below; both numbers have to be updated along with the key list.
  EXPECT_EQ(kMessageKeyCount, 286u);
  size_t withArgs = 0;
  for (size_t i = 0; i < kMessageKeyCount; ++i) {
    auto key = static_cast<MessageKey>(i);
    EXPECT_EQ(FindMessageKey(MessageKeyName(key)), key);
    if (!MessageArgs(key).empty()) ++withArgs;
  }
  EXPECT_EQ(withArgs, 12u);
  EXPECT_FALSE(FindMessageKey("loginErrorUnknown"));
  EXPECT_TRUE(FindMessageKey("loginErrorOther"));
  ASSERT_EQ(MessageArgs(MessageKey::settingsVersion).size(), 2u);
  EXPECT_EQ(MessageArgs(MessageKey::settingsVersion)[1].name, "build");
  EXPECT_TRUE(MessageArgs(MessageKey::serversCount)[0].isInt);
}

TEST(MessageFormat, RejectsMalformedTemplates) {
  struct Case {
    MessageKey key;
    const char* text;
  } cases[] = {
      {MessageKey::switchServerMessage, "Reconnect to {name}"},               // unknown arg
      {MessageKey::serversCount, "{count, plural, one{1 server}}"},           // no other
      {MessageKey::serversCount, "{count, plural, one{a} one{b} other{c}}"},  // twice
      {MessageKey::serversCount, "{count, plural, =3{a} other{c}}"},          // bad exact
      {MessageKey::serversCount, "{count, plural, lots{a} other{c}}"},        // bad form
      {MessageKey::serversCount, "{count, plural, other{c}"},                 // unterminated
      {MessageKey::serversNoResults, "{query, plural, other{x}}"},            // text arg
      {MessageKey::settingsVersion, "Version {version"},                      // unterminated
      {MessageKey::alertOk, ""},                                              // empty
  };
  // The unterminated cases stop at different points: "Version {version" ends where a } or comma is
  // due, while "{count, plural, other{c}" closes its form and then runs out before the plural's
  // own brace. The text argument is refused before its forms are read.
  for (const auto& c : cases) EXPECT_FALSE(ValidateMessage(c.key, c.text)) << c.text;
  EXPECT_TRUE(ValidateMessage(MessageKey::serversCount,
                              "{count, plural, =1{1 server} other{{count} servers}}"));
  // Plain texts are shown as written, braces and all.
  EXPECT_TRUE(ValidateMessage(MessageKey::alertOk, "{weird} text"));
}

TEST(MessageFormat, InsertsArgumentsUnchanged) {
  // The first value looks like the second placeholder. If the output were scanned again, "{build}"
  // would be replaced by the empty second argument and vanish.
  std::vector<MessageArg> args = {std::string_view("{build}"), std::string_view("")};
  EXPECT_EQ(FormatMessage(MessageKey::settingsVersion, "Version {version} ({build})", args, "en"),
            "Version {build} ()");
  // A brace that opens no placeholder is text.
  MessageArg q = std::string_view("x");
  // "{ }" has no identifier and "{1}" starts with a digit, so both stay. The last brace follows a
  // finished placeholder at the top level, where } is ordinary text.
  EXPECT_EQ(FormatMessage(MessageKey::serversNoResults, "{ } {1} {query}}", std::span(&q, 1), "en"),
            "{ } {1} x}");
  MessageArg n = int64_t{-7};
  EXPECT_EQ(FormatMessage(MessageKey::serversServerN, "Server {number}", std::span(&n, 1), "en"),
            "Server -7");
}

// The counts separate rules on the last digits from rules on the value: Russian 21 is one but 11
// is many, and Latvian 10 is zero. For "zz", which has no rules, the answer is other.
TEST(MessageFormat, CldrCategories) {
  struct Case {
    const char* locale;
    int64_t n;
    const char* category;
  } cases[] = {
      {"en", 1, "one"},   {"en", 0, "other"}, {"en", 21, "other"},  {"ru", 21, "one"},
      {"ru", 22, "few"},  {"ru", 25, "many"}, {"ru", 11, "many"},   {"ar", 0, "zero"},
      {"ar", 3, "few"},   {"ar", 11, "many"}, {"ar", 100, "other"}, {"he", 2, "two"},
      {"lv", 10, "zero"}, {"lv", 21, "one"},  {"hr", 21, "one"},    {"pt", 0, "one"},
      {"sl", 101, "one"}, {"ja", 1, "other"}, {"zz", 1, "other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PluralCategory(c.locale, c.n), c.category) << c.locale << " " << c.n;
}

TEST(MessageFormat, PluralChoice) {
  const char* en = "{count, plural, one{1 server} other{{count} servers}}";
  // The text has no zero form, so 0 goes to the English rule, which puts it under other.
  EXPECT_EQ(Count(en, "en", 0), "0 servers");
  EXPECT_EQ(Count(en, "en", 1), "1 server");
  EXPECT_EQ(Count(en, "en", 2), "2 servers");
  EXPECT_EQ(Count(en, "en", 21), "21 servers");

  // Russian: 21 takes the one form by the language's rule, with the count shown.
  const char* ru =
      "{count, plural, one{{count} сервер} few{{count} сервера} many{{count} серверов} "
      "other{{count} сервера}}";
  EXPECT_EQ(Count(ru, "ru", 1), "1 сервер");
  EXPECT_EQ(Count(ru, "ru", 21), "21 сервер");
  EXPECT_EQ(Count(ru, "ru", 22), "22 сервера");
  // Again there is no zero form; the Russian rule gives many for 0, as it does for 5.
  EXPECT_EQ(Count(ru, "ru", 0), "0 серверов");
  EXPECT_EQ(Count(ru, "ru", 5), "5 серверов");

  // Hebrew: exact 0 and 2 take the catalog's zero and two forms.
  const char* he =
      "{count, plural, zero{אין שרתים} one{שרת אחד} two{{count} שרתים (2)} other{{count} שרתים}}";
  EXPECT_EQ(Count(he, "he", 0), "אין שרתים");
  EXPECT_EQ(Count(he, "he", 1), "שרת אחד");
  EXPECT_EQ(Count(he, "he", 2), "2 שרתים (2)");
  EXPECT_EQ(Count(he, "he", 7), "7 שרתים");

  // A category the catalog has no form for falls back to other; =N spells the exact forms.
  const char* sparse = "{count, plural, =0{none} other{{count} x}}";
  EXPECT_EQ(Count(sparse, "ar", 0), "none");
  EXPECT_EQ(Count(sparse, "ar", 3), "3 x");
  // The count 2 has no two form here, and the Arabic rule answers two as well, so the choice ends
  // at other.
  EXPECT_EQ(Count(sparse, "ar", 2), "2 x");
  // Languages with one form use it for every count.
  EXPECT_EQ(Count("{count, plural, other{{count} 台}}", "ja", 1), "1 台");
}

}  // namespace
}  // namespace kelbo::app::l10n
