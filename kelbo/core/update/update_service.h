// The once-per-start update check: this build's number against the website's manifest. The
// outcome stays in status() for the life of the process. The check never fails: anything that
// goes wrong lets the build run, as if no update existed. Owned through std::shared_ptr (a
// check keeps the service alive while it waits).
//
//   co_await getIt.get<UpdateService>()->check();          // start-up, once
//   if (getIt.get<UpdateService>()->status().required) ... // route to "/update-required"
#pragma once

#include <chrono>
#include <memory>

#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/update/update_manifest.h"
#include "kelbo/core/update/update_manifest_data_source.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  // A manifest slower than this is not waited for (the request itself runs on).
  static constexpr std::chrono::seconds kManifestTimeout{6};

  UpdateService(std::shared_ptr<UpdateManifestDataSource> manifest,
                std::shared_ptr<AppInfoService> appInfo);

  // Compares the build number of AppInfoService with the manifest, stores the outcome as
  // status() and answers it. Never fails.
  toolkit::Future<UpdateStatus> check();

  // All false until check() has stored another outcome.
  const UpdateStatus& status() const { return status_; }

 private:
  std::shared_ptr<UpdateManifestDataSource> manifest_;
  std::shared_ptr<AppInfoService> appInfo_;
  UpdateStatus status_;
};

}  // namespace kelbo::app
