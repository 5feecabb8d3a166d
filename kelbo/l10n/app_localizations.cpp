/*
 * Finds the message catalog for a locale and reads its texts by key. lookupAppLocalizations checks
 * the language code against the supported list first and the compiled catalogs second, which
 * separates a language without a translation (served in English) from an unsupported one (an
 * error). The delegate loads through the same lookup, and formatted messages take their template
 * from text().
 */
#include "kelbo/l10n/app_localizations.h"

#include <fmt/format.h>

#include "kelbo/l10n/catalog_registry.h"

namespace kelbo::app {

namespace {

// Null when no catalog is compiled in for the code; otherwise a pointer to the registry's own
// entry, not a copy.
const l10n::CompiledCatalog* FindCompiled(std::string_view code) {
  for (const auto& c : l10n::CompiledCatalogs()) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

}  // namespace

const AppLocalizationsDelegate AppLocalizations::delegate{};

bool AppLocalizationsDelegate::isSupported(const Locale& locale) const {
  return IsSupportedLanguageCode(locale.languageCode());
}

std::unique_ptr<AppLocalizations> AppLocalizationsDelegate::load(const Locale& locale) const {
  auto catalog = lookupAppLocalizations(locale);
  // The catalog is moved out of the result; a failed lookup becomes a null pointer and its error
  // text is dropped.
  if (catalog) return std::move(*catalog);
  return nullptr;
}

const std::string& AppLocalizations::text(l10n::MessageKey key) const {
  // The key's value is the index, so a catalog's texts must stand in MessageKey order.
  return (*texts_)[static_cast<size_t>(key)];
}

std::string AppLocalizations::format(l10n::MessageKey key,
                                     std::initializer_list<l10n::MessageArg> args) const {
  return l10n::FormatMessage(
      key, text(key), std::span<const l10n::MessageArg>(args.begin(), args.size()), catalogLocale_);
}

base::Result<std::unique_ptr<AppLocalizations>> lookupAppLocalizations(const Locale& locale) {
  const std::string& code = locale.languageCode();
  for (std::string_view supported : kSupportedLanguageCodes) {
    if (supported != code) continue;
    // The fallback below relies on an "en" catalog being compiled in.
    if (const auto* compiled = FindCompiled(supported))
      return compiled->make(std::string(supported));
    // A display language whose translation has not landed yet reads English.
    return FindCompiled("en")->make("en");
  }
  return base::Fail(fmt::format(
      "AppLocalizations.delegate failed to load unsupported locale \"{}\". This should never "
      "happen: please report it to the Kelbo team with the steps that led here.",
      locale.toString()));
}

const std::vector<Locale>& supportedLocales() {
  // Built once, on the first call; later callers share the same vector.
  static const std::vector<Locale> locales = [] {
    std::vector<Locale> v;
    v.reserve(kSupportedLanguageCodes.size());
    for (std::string_view c : kSupportedLanguageCodes) v.emplace_back(c);
    return v;
  }();
  return locales;
}

std::vector<std::string_view> compiledCatalogCodes() {
  std::vector<std::string_view> out;
  for (const auto& c : l10n::CompiledCatalogs()) out.push_back(c.code);
  return out;
}

}  // namespace kelbo::app
