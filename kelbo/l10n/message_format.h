// Message templates of the catalogs and how they are filled in.
//
// A catalog text is literal except for placeholders of the message's own arguments:
//   {name}                       the argument, inserted unchanged (an int in plain decimal)
//   {count, plural, one{...} other{...}}
//                                a plural choice on an int argument; forms are zero, one, two,
//                                few, many and other (=0, =1, =2 stand for zero, one, two);
//                                other is required, and a form may hold placeholders again.
// Nothing is escaped: a brace that does not open a placeholder of a known argument is text,
// and arguments are never read as templates themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo/l10n/message_keys.h"

namespace kelbo::app::l10n {

enum class MessageKey : uint16_t {
#define KELBO_L10N_ENUM_TEXT(name) name,
#define KELBO_L10N_ENUM_ARGS(name, args) name,
  KELBO_L10N_TEXT_KEYS(KELBO_L10N_ENUM_TEXT) KELBO_L10N_ARG_KEYS(KELBO_L10N_ENUM_ARGS)
#undef KELBO_L10N_ENUM_TEXT
#undef KELBO_L10N_ENUM_ARGS
};

inline constexpr size_t kMessageKeyCount = 0
// NOLINTBEGIN(bugprone-macro-parentheses): each expands to one term of the sum, "+1"
#define KELBO_L10N_COUNT_TEXT(name) +1
#define KELBO_L10N_COUNT_ARGS(name, args) +1
    // NOLINTEND(bugprone-macro-parentheses)
    KELBO_L10N_TEXT_KEYS(KELBO_L10N_COUNT_TEXT) KELBO_L10N_ARG_KEYS(KELBO_L10N_COUNT_ARGS);
#undef KELBO_L10N_COUNT_TEXT
#undef KELBO_L10N_COUNT_ARGS

std::string_view MessageKeyName(MessageKey key);
std::optional<MessageKey> FindMessageKey(std::string_view name);

struct ArgSpec {
  std::string name;
  bool isInt = false;
};
// The declared arguments of a key, in call order; empty for a plain text.
std::span<const ArgSpec> MessageArgs(MessageKey key);

using MessageArg = std::variant<std::string_view, int64_t>;

// Checks a catalog text for `key`: well-formed placeholders that name its own arguments, plural
// choices only on int arguments, each with an other form and no form twice.
base::Status ValidateMessage(MessageKey key, std::string_view text);

// Fills in a text that ValidateMessage accepted. Never fails: a malformed rest is copied as is.
// `pluralLocale` is the locale whose plural rules choose among the forms.
std::string FormatMessage(MessageKey key, std::string_view text, std::span<const MessageArg> args,
                          std::string_view pluralLocale);

// The CLDR cardinal category ("zero", "one", "two", "few", "many", "other") of `count` in
// `locale`'s language; "other" when the language has no rules.
std::string PluralCategory(std::string_view locale, int64_t count);

}  // namespace kelbo::app::l10n
