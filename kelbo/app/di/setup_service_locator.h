// Makes every registration of the application's services in getIt, once per process. Builders
// of lazy singletons run at first lookup, so the start-up's first lookups fix the order in
// which services are made.
#pragma once

#include <filesystem>
#include <optional>

#include "kelbo/toolkit/future.h"

namespace kelbo::app {

// Registers every service; a second call does nothing. Only the preference store is loaded
// here, from `dataDirectory` (by default the application's data directory); without one the
// preferences last for this run only.
toolkit::Future<void> setupServiceLocator();
toolkit::Future<void> setupServiceLocator(const std::optional<std::filesystem::path>& dataDirectory);

}  // namespace kelbo::app
