#include "kelbo/l10n/app_localizations.h"

#include <fmt/format.h>

#include "kelbo/l10n/catalog_registry.h"

namespace kelbo::app {

namespace {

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
  if (catalog) return std::move(*catalog);
  return nullptr;
}

const std::string& AppLocalizations::text(l10n::MessageKey key) const {
  return (*texts_)[static_cast<size_t>(key)];
}

std::string AppLocalizations::format(l10n::MessageKey key,
                                     std::initializer_list<l10n::MessageArg> args) const {
  return l10n::FormatMessage(
      key, text(key), std::span<const l10n::MessageArg>(args.begin(), args.size()), catalogLocale_);
}

using l10n::MessageKey;

std::string AppLocalizations::homeShareMessage(std::string_view link) const {
  return format(MessageKey::homeShareMessage, {link});
}
std::string AppLocalizations::serversCount(int64_t count) const {
  return format(MessageKey::serversCount, {count});
}
std::string AppLocalizations::serversNoResults(std::string_view query) const {
  return format(MessageKey::serversNoResults, {query});
}
std::string AppLocalizations::serversServerN(int64_t number) const {
  return format(MessageKey::serversServerN, {number});
}
std::string AppLocalizations::settingsVersion(std::string_view version,
                                              std::string_view build) const {
  return format(MessageKey::settingsVersion, {version, build});
}
std::string AppLocalizations::speedTestMbps(std::string_view value) const {
  return format(MessageKey::speedTestMbps, {value});
}
std::string AppLocalizations::speedTestMs(std::string_view value) const {
  return format(MessageKey::speedTestMs, {value});
}
std::string AppLocalizations::speedTestPercent(std::string_view value) const {
  return format(MessageKey::speedTestPercent, {value});
}
std::string AppLocalizations::switchServerMessage(std::string_view serverName) const {
  return format(MessageKey::switchServerMessage, {serverName});
}
std::string AppLocalizations::updateAvailableMessage(std::string_view version) const {
  return format(MessageKey::updateAvailableMessage, {version});
}
std::string AppLocalizations::updateRequiredVersion(std::string_view version) const {
  return format(MessageKey::updateRequiredVersion, {version});
}
std::string AppLocalizations::vpnErrorSupportCode(std::string_view code) const {
  return format(MessageKey::vpnErrorSupportCode, {code});
}

base::Result<std::unique_ptr<AppLocalizations>> lookupAppLocalizations(const Locale& locale) {
  const std::string& code = locale.languageCode();
  for (std::string_view supported : kSupportedLanguageCodes) {
    if (supported != code) continue;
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
