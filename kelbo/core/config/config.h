// The product web site's addresses and the support mail link, built from the build settings.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kelbo::app {

class Config {
 public:
  // The languages the web site has pages for; any other code gets the English pages.
  static constexpr std::array<std::string_view, 48> kSiteLanguageCodes = {
      "en", "ar", "he", "es", "fr", "nl", "pt", "el", "fi", "sk", "sl", "pl",
      "de", "cs", "hr", "et", "lt", "lv", "be", "uk", "ru", "ro", "it", "bg",
      "hu", "nb", "sv", "da", "sr", "mk", "sq", "ca", "is", "ga", "mt", "kk",
      "tr", "ka", "hy", "hi", "bn", "ta", "ko", "ja", "id", "ms", "zh", "th"};

  static std::string_view websiteBase();
  static std::string_view supportMail();

  static std::string homeUrl(std::string_view languageCode);
  static std::string termsOfUseUrl(std::string_view languageCode);
  static std::string privacyPolicyUrl(std::string_view languageCode);
  static std::string manageAccountUrl(std::string_view languageCode);
  static std::string supportMailto();

  // `code` when the site has it, else "en".
  static std::string_view siteLanguage(std::string_view code);
};

// The attribution service's link host (a build setting).
std::string_view attributionLinkHost();

}  // namespace kelbo::app
