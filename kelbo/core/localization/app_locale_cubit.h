// The process-wide holder of the chosen display language. No locale means "follow the
// device"; the choice is kept in the preference "app_locale".
#pragma once

#include <optional>
#include <string>

#include "kelbo/l10n/locale.h"
#include "kelbo/toolkit/cubit.h"

namespace kelbo::app {

struct AppLocaleState {
  std::optional<Locale> locale;  // language-only; none follows the device
  friend bool operator==(const AppLocaleState&, const AppLocaleState&) = default;
};

class AppLocaleCubit : public toolkit::Cubit<AppLocaleState> {
 public:
  AppLocaleCubit() : Cubit(AppLocaleState{}) {}

  // The language the user sees: one of the 48 display languages.
  std::string effectiveLanguageCode() const;

  // Applies the language saved in "app_locale" at start-up; never writes the preference.
  void restoreSaved(const std::optional<std::string>& code);

  // Applies and stores the user's choice (none: follow the device). The preference write is
  // started, not awaited: the new state and the log line come first, and a failed write only
  // reaches the uncaught-error handler (the choice then lasts for this run).
  void setLocale(const std::optional<Locale>& locale);
};

}  // namespace kelbo::app
