// What the catalog generator emits for each catalog file: its code, its texts (one per message
// key, in key order) and a maker for its class.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kelbo/l10n/app_localizations.h"

namespace kelbo::app::l10n {

struct CompiledCatalog {
  std::string_view code;
  const CatalogTexts& (*texts)();
  std::unique_ptr<AppLocalizations> (*make)(std::string catalogLocale);
};

// Sorted by code; generated.
std::span<const CompiledCatalog> CompiledCatalogs();

}  // namespace kelbo::app::l10n
