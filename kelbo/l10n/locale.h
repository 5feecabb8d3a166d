// A locale as the application sees it: a language code and, optionally, a script and a
// country. Retired language codes are replaced by their current ones when a locale is made
// ("iw" becomes "he"), so every comparison of language codes sees the current code.
#pragma once

#include <string>
#include <string_view>

namespace kelbo::app {

class Locale {
 public:
  Locale() = default;
  explicit Locale(std::string_view languageCode, std::string_view scriptCode = {},
                  std::string_view countryCode = {});

  // Reads a POSIX locale name or a BCP 47 tag: "pt_BR", "zh-Hant-TW", "de_DE.UTF-8@euro",
  // "sr@latin". Unknown parts are dropped; "C" and "POSIX" give an empty locale.
  static Locale Parse(std::string_view name);

  const std::string& languageCode() const { return language_; }
  const std::string& scriptCode() const { return script_; }
  const std::string& countryCode() const { return country_; }
  bool empty() const { return language_.empty(); }
  // Language only: no script and no country.
  bool isLanguageOnly() const { return script_.empty() && country_.empty(); }

  // "zh_Hant_TW", "pt_BR", "de".
  std::string toString() const;

  friend bool operator==(const Locale&, const Locale&) = default;

 private:
  std::string language_;
  std::string script_;
  std::string country_;
};

// The current code for a retired language code ("in" → "id", "iw" → "he", "ji" → "yi",
// "jw" → "jv", "mo" → "ro"); any other code unchanged.
std::string_view ReplaceRetiredLanguageCode(std::string_view code);

}  // namespace kelbo::app
