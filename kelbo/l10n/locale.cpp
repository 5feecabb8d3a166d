/*
 * Turns locale names into a normalized language, script and country, and back into text. Parsing
 * cuts the name into at most three parts, sorts them by shape, fixes their case and hands the
 * result to the constructor, where a retired language code gives way to its replacement. Nothing
 * here reports an error: a name without a usable language comes out as an empty locale.
 */
#include "kelbo/l10n/locale.h"

#include <array>
#include <cctype>
#include <utility>

namespace kelbo::app {

namespace {

// Two-letter codes withdrawn from ISO 639-1 and their replacements. Retired three-letter
// codes all map to languages outside the display languages, so they cannot change a choice.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRetired = {
    {{"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}}};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
bool AllAlpha(std::string_view s) {
  for (char c : s) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return !s.empty();
}
bool AllDigit(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !s.empty();
}

}  // namespace

// The result can be a view into `code` itself, so it must not outlive the argument; the
// constructor copies it at once. The match is case-sensitive: "iw" becomes "he" but "IW" stays as
// it is, so Parse has to lower the language before it builds the locale.
std::string_view ReplaceRetiredLanguageCode(std::string_view code) {
  for (const auto& [old, current] : kRetired) {
    if (code == old) return current;
  }
  return code;
}

Locale::Locale(std::string_view languageCode, std::string_view scriptCode,
               std::string_view countryCode)
    : language_(ReplaceRetiredLanguageCode(languageCode)),
      script_(scriptCode),
      country_(countryCode) {}

Locale Locale::Parse(std::string_view name) {
  // POSIX names carry an encoding after '.' and a modifier after '@'; neither names a language.
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return Locale();
  std::string_view parts[3];
  size_t n = 0;
  // Reading stops after three parts: "zh-cmn-Hans-CN" never gets to "CN" and gives zh_Hans, as
  // "cmn" fits neither shape below.
  while (!name.empty() && n < 3) {
    size_t sep = name.find_first_of("_-");
    parts[n++] = name.substr(0, sep);
    name = sep == std::string_view::npos ? std::string_view() : name.substr(sep + 1);
  }
  if (n == 0 || !AllAlpha(parts[0]) || parts[0].size() < 2 || parts[0].size() > 8) return Locale();
  std::string language = Lower(parts[0]);
  std::string script, country;
  for (size_t i = 1; i < n; ++i) {
    std::string_view p = parts[i];
    // A script counts only ahead of a country, and the first of each wins. In "es-419" the three
    // digits are taken as the country.
    if (script.empty() && country.empty() && p.size() == 4 && AllAlpha(p)) {
      script = Lower(p);
      script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(script[0])));
    } else if (country.empty() &&
               ((p.size() == 2 && AllAlpha(p)) || (p.size() == 3 && AllDigit(p)))) {
      country = Upper(p);
    }
  }
  return Locale(language, script, country);
}

std::string Locale::toString() const {
  std::string out = language_;
  if (!script_.empty()) out += "_" + script_;
  if (!country_.empty()) out += "_" + country_;
  return out;
}

}  // namespace kelbo::app
