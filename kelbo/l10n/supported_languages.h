// The display languages, in the order of the catalog lookup and of the supported-locale list.
#pragma once

#include <array>
#include <string_view>

namespace kelbo::app {

inline constexpr std::array<std::string_view, 48> kSupportedLanguageCodes = {
    "ar", "be", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "ga", "he",
    "hi", "hr", "hu", "hy", "id", "is", "it", "ja", "ka", "kk", "ko", "lt", "lv", "mk", "ms", "mt",
    "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sq", "sr", "sv", "ta", "th", "tr", "uk", "zh"};

constexpr bool IsSupportedLanguageCode(std::string_view code) {
  for (std::string_view c : kSupportedLanguageCodes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace kelbo::app
