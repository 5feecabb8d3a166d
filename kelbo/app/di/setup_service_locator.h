// Makes every registration of the application's services in getIt, once per process. Builders
// of lazy singletons run at first lookup, so the start-up's first lookups fix the order in
// which services are made.
#pragma once

#include <filesystem>

namespace kelbo::app {

// Registers every service; a second call does nothing. Only the preference store is loaded
// here (from `dataDirectory`, by default the application's data directory).
void setupServiceLocator();
void setupServiceLocator(const std::filesystem::path& dataDirectory);

}  // namespace kelbo::app
