// Which display language the application uses: the device's preferred languages, or the one
// the user chose, resolved against the supported languages. English is the fallback for a
// device whose languages are all unsupported.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelbo/l10n/locale.h"

namespace kelbo::app {

// The display locale for a list of preferred locales (the device's, or a one-element list with
// the chosen locale): always one element of `supported`. The first preferred locale whose
// language is supported decides, except that a supported language-only locale right after it
// wins instead ([de_AT, de] → de; [fy_NL, de_DE, fr] → fr).
Locale resolveAppLocale(std::span<const Locale> preferred, std::span<const Locale> supported);

// The language code the user sees: with a chosen locale, that locale resolved; without one,
// the device's preferred locales resolved. Always one of the 48 display languages.
std::string appLanguageCode(const std::optional<Locale>& chosen);

// The device's preferred locales, most preferred first (from the process locale settings,
// duplicates and "C" left out). Tests may replace the source.
std::vector<Locale> platformLocales();
void setPlatformLocalesForTesting(std::function<std::vector<Locale>()> source);

}  // namespace kelbo::app
