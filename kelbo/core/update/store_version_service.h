// The store-update check. This platform has no application store, so it never finds an update.
#pragma once

#include <memory>
#include <string>

#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

class UrlLauncherService;

// What the store-update prompt shows.
enum class AppUpdatePrompt { none, optional, required };
// "none", "optional", "required".
const char* appUpdatePromptName(AppUpdatePrompt prompt);
// "AppUpdatePrompt.none" and so on.
std::string toString(AppUpdatePrompt prompt);

class StoreVersionService {
 public:
  StoreVersionService(std::shared_ptr<RemoteConfigService> remoteConfig,
                      std::shared_ptr<UrlLauncherService> urlLauncher);

  // Always AppUpdatePrompt::none here, at once.
  toolkit::Future<AppUpdatePrompt> check(bool refreshConfig, std::string trigger);

 private:
  std::shared_ptr<RemoteConfigService> remoteConfig_;
  std::shared_ptr<UrlLauncherService> urlLauncher_;
};

}  // namespace kelbo::app
