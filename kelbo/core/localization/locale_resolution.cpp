#include "kelbo/core/localization/locale_resolution.h"

#include <glib.h>

#include <algorithm>

#include "kelbo/l10n/app_localizations.h"

namespace kelbo::app {

namespace {

std::function<std::vector<Locale>()>& PlatformSource() {
  static std::function<std::vector<Locale>()> source;
  return source;
}

const Locale* FirstWithLanguage(std::span<const Locale> supported, const std::string& language) {
  for (const Locale& s : supported) {
    if (s.languageCode() == language) return &s;
  }
  return nullptr;
}

}  // namespace

Locale resolveAppLocale(std::span<const Locale> preferred, std::span<const Locale> supported) {
  if (supported.empty()) return Locale("en");
  const Locale* en = FirstWithLanguage(supported, "en");
  const Locale& fallback = en != nullptr ? *en : supported.front();
  if (preferred.empty()) return fallback;
  bool anySupported = std::any_of(preferred.begin(), preferred.end(), [&](const Locale& p) {
    return FirstWithLanguage(supported, p.languageCode()) != nullptr;
  });
  if (!anySupported) return fallback;

  const Locale* match = nullptr;
  for (size_t i = 0; i < preferred.size(); ++i) {
    const Locale& p = preferred[i];
    if (p.isLanguageOnly()) {
      auto exact = std::find(supported.begin(), supported.end(), p);
      if (exact != supported.end()) return *exact;
    }
    if (match != nullptr) return *match;
    if (const Locale* byLanguage = FirstWithLanguage(supported, p.languageCode())) {
      match = byLanguage;
      bool nextDiffers =
          i + 1 >= preferred.size() || preferred[i + 1].languageCode() != p.languageCode();
      if (i == 0 && nextDiffers) return *match;
    }
  }
  return match != nullptr ? *match : fallback;
}

std::string appLanguageCode(const std::optional<Locale>& chosen) {
  if (chosen) {
    Locale one[] = {*chosen};
    return resolveAppLocale(one, supportedLocales()).languageCode();
  }
  std::vector<Locale> device = platformLocales();
  return resolveAppLocale(device, supportedLocales()).languageCode();
}

std::vector<Locale> platformLocales() {
  if (PlatformSource()) return PlatformSource()();
  // Read once, at the first use: from then on the process's LANGUAGE is the display language
  // the application itself sets for GTK's texts (toolkit_texts.h), not the device's choice.
  static const std::vector<Locale> device = [] {
    // GLib expands each setting into its less specific forms (de_DE.UTF-8, de_DE, de.UTF-8, de,
    // C); read as locales that is de_DE then de, which resolves as the setting means.
    std::vector<Locale> out;
    for (const gchar* const* name = g_get_language_names(); name != nullptr && *name != nullptr;
         ++name) {
      Locale l = Locale::Parse(*name);
      if (l.empty() || std::find(out.begin(), out.end(), l) != out.end()) continue;
      out.push_back(std::move(l));
    }
    return out;
  }();
  return device;
}

void setPlatformLocalesForTesting(std::function<std::vector<Locale>()> source) {
  PlatformSource() = std::move(source);
}

}  // namespace kelbo::app
