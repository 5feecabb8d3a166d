/*
 * Answers the store-update check with a ready result of none and gives the prompt values their
 * text forms. The two services passed in are stored, but the check does not consult them, nor its
 * arguments.
 */
#include "kelbo/core/update/store_version_service.h"

namespace kelbo::app {

const char* appUpdatePromptName(AppUpdatePrompt prompt) {
  switch (prompt) {
    case AppUpdatePrompt::none:
      return "none";
    case AppUpdatePrompt::optional:
      return "optional";
    case AppUpdatePrompt::required:
      return "required";
  }
  // Reached only by a value outside the three enumerators, for instance one cast from an integer.
  return "none";
}

std::string toString(AppUpdatePrompt prompt) {
  return std::string("AppUpdatePrompt.") + appUpdatePromptName(prompt);
}

StoreVersionService::StoreVersionService(std::shared_ptr<RemoteConfigService> remoteConfig,
                                         std::shared_ptr<UrlLauncherService> urlLauncher)
    : remoteConfig_(std::move(remoteConfig)), urlLauncher_(std::move(urlLauncher)) {}

toolkit::Future<AppUpdatePrompt> StoreVersionService::check(bool /*refreshConfig*/,
                                                            std::string /*trigger*/) {
  // No application store serves this platform.
  return toolkit::Future<AppUpdatePrompt>::fromValue(AppUpdatePrompt::none);
}

}  // namespace kelbo::app
