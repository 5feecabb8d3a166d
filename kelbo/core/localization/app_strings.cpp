/*
 * Picks the text catalog and the web site language from the same chosen locale. Without a choice
 * they differ: for a device list of fy_NL, de_DE the catalog is English, while websiteLanguageCode
 * resolves the whole list to "de".
 */
#include "kelbo/core/localization/app_strings.h"

#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/localization/locale_resolution.h"
#include "kelbo/core/platform/service_locator.h"

namespace kelbo::app {

namespace {

std::optional<Locale> ChosenLocale() {
  // Code that runs without a registered cubit gets the same answer as a user who chose nothing.
  if (!getIt.isRegistered<AppLocaleCubit>()) return std::nullopt;
  return getIt.get<AppLocaleCubit>()->state().locale;
}

}  // namespace

std::unique_ptr<AppLocalizations> appStrings() {
  std::optional<Locale> effective = ChosenLocale();
  if (!effective) {
    // Only the primary device language counts here, unlike the screens' resolution.
    std::vector<Locale> device = platformLocales();
    if (!device.empty()) effective = device.front();
  }
  Locale chosen("en");
  if (effective) {
    for (const Locale& supported : supportedLocales()) {
      // Region and script are ignored, so de_AT selects the supported "de".
      if (supported.languageCode() == effective->languageCode()) {
        chosen = supported;
        break;
      }
    }
  }
  auto catalog = lookupAppLocalizations(chosen);
  if (catalog) return std::move(*catalog);
  return std::make_unique<AppLocalizationsEn>();
}

std::string websiteLanguageCode() { return appLanguageCode(ChosenLocale()); }

}  // namespace kelbo::app
