// The message interface: every text the application shows. One catalog per display language;
// the catalogs' texts are data (kelbo/l10n/catalogs/<code>.json, compiled in), so a language
// is added by adding its file. Each file answers every key of message_keys.h.
//
//   auto l10n = lookupAppLocalizations(Locale("de"));          // base::Result<...>
//   label.set_text((*l10n)->homeConnectButton());                // const std::string&
//   (*l10n)->serversCount(21);                                   // plural through ICU
//
// Outside any screen, use appStrings() (kelbo/core/localization/app_strings.h).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo/l10n/locale.h"
#include "kelbo/l10n/message_format.h"
#include "kelbo/l10n/supported_languages.h"

namespace kelbo::app {

using CatalogTexts = std::array<std::string, l10n::kMessageKeyCount>;

class AppLocalizations;

// The loader the UI hands catalogs out through. Catalogs never change at run time.
class AppLocalizationsDelegate {
 public:
  bool isSupported(const Locale& locale) const;
  // Loading never waits; the caller only asks for supported locales.
  std::unique_ptr<AppLocalizations> load(const Locale& locale) const;
  bool shouldReload(const AppLocalizationsDelegate& /*old*/) const { return false; }
};

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;
  AppLocalizations(const AppLocalizations&) = delete;
  AppLocalizations& operator=(const AppLocalizations&) = delete;

  // The catalog's canonical locale ("de", "zh"); its plural messages follow this locale's rules.
  const std::string& catalogLocale() const { return catalogLocale_; }

  static const AppLocalizationsDelegate delegate;

  // Plain texts: one getter per key.
#define KELBO_L10N_GETTER(name) \
  const std::string& name() const { return text(l10n::MessageKey::name); }
  KELBO_L10N_TEXT_KEYS(KELBO_L10N_GETTER)
#undef KELBO_L10N_GETTER

  // Messages with arguments: one getter per key, generated from the argument types that
  // message_keys.h states. Text arguments are inserted unchanged, integers in plain decimal.
#include "kelbo/l10n/message_getters.inc"

  // The raw catalog text of any key (templates unfilled); for tests and tools.
  const std::string& text(l10n::MessageKey key) const;

 protected:
  AppLocalizations(std::string catalogLocale, const CatalogTexts& texts)
      : catalogLocale_(std::move(catalogLocale)), texts_(&texts) {}

 private:
  std::string format(l10n::MessageKey key, std::initializer_list<l10n::MessageArg> args) const;

  std::string catalogLocale_;
  const CatalogTexts* texts_;
};

// A new catalog for the locale's language (only the language code counts). A language outside
// the 48 is an error: "AppLocalizations.delegate failed to load unsupported locale "xx". ...".
base::Result<std::unique_ptr<AppLocalizations>> lookupAppLocalizations(const Locale& locale);

// The 48 language-only locales, in lookup order (ar first, en tenth, zh last).
const std::vector<Locale>& supportedLocales();

// The languages whose catalog file is compiled in. A supported language without one is served
// by the English catalog until its translation lands.
std::vector<std::string_view> compiledCatalogCodes();

}  // namespace kelbo::app

// One class per compiled catalog (AppLocalizationsEn, ...), generated from the catalog files.
#include "kelbo/l10n/catalog_classes.h"
