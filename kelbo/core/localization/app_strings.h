// Texts for code outside any screen (notification texts, for example): the catalog of the
// chosen language, else of the device's primary language, else English. A new catalog per
// call; read the text you need and drop it:  appStrings()->killSwitchDropTitle()
#pragma once

#include <memory>
#include <string>

#include "kelbo/l10n/app_localizations.h"

namespace kelbo::app {

std::unique_ptr<AppLocalizations> appStrings();

// The language for the product web site's addresses: appLanguageCode of the chosen locale of
// the registered AppLocaleCubit (the device's languages when none is chosen).
std::string websiteLanguageCode();

}  // namespace kelbo::app
