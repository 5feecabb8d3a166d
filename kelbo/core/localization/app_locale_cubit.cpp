/*
 * Turns a language choice into cubit state, a log line and, for the user's own choice, a stored
 * preference. restoreSaved and setLocale both emit first and log second; only setLocale writes,
 * through a task posted to the loop.
 */
#include "kelbo/core/localization/app_locale_cubit.h"

#include <memory>
#include <stdexcept>

#include "kelbo/core/localization/locale_resolution.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

namespace {

std::string Describe(const std::optional<Locale>& locale) {
  return locale ? locale->languageCode() : std::string("system default");
}

std::optional<std::string> LanguageOf(const std::optional<Locale>& locale) {
  if (!locale) return std::nullopt;
  return locale->languageCode();
}

}  // namespace

std::string AppLocaleCubit::effectiveLanguageCode() const {
  return appLanguageCode(state().locale);
}

void AppLocaleCubit::restoreSaved(const std::optional<std::string>& code) {
  std::optional<Locale> locale;
  // An empty saved code counts as no choice, so the device's languages apply.
  if (code && !code->empty()) locale = Locale(*code);
  // Only language codes are compared: restoring "de" a second time neither emits nor logs.
  if (LanguageOf(locale) == LanguageOf(state().locale)) return;
  emit(AppLocaleState{locale});
  shellLog("Locale: restored " + Describe(locale));
}

void AppLocaleCubit::setLocale(const std::optional<Locale>& locale) {
  if (getIt.isRegistered<PreferencesDataSource>()) {
    auto prefs = getIt.get<PreferencesDataSource>();
    std::optional<std::string> code = LanguageOf(locale);
    // The task holds its own shared_ptr and code because it runs after setLocale has returned. A
    // missing code clears the stored preference.
    toolkit::post([prefs, code] {
      base::Status written = prefs->setAppLocaleCode(code).get();
      if (!written) {
        toolkit::reportUncaughtError(
            std::make_exception_ptr(std::runtime_error(written.error().message())));
      }
    });
  }
  emit(AppLocaleState{locale});
  shellLog("Locale: set to " + Describe(locale));
  // NotificationService: one call into it here once it is registered (it does nothing on
  // Linux).
}

}  // namespace kelbo::app
