// The one action behind both update prompts (the update-required page's button and the home
// screen's update offer): open the download address in the desktop's browser.
#pragma once

#include "kelbo/core/update/update_manifest.h"

namespace kelbo::app {

// Starts UrlLauncherService::openExternal (from getIt) with `status.downloadUrl` and does not
// wait for it; a failure of that call reaches the uncaught-error handler.
void openUpdateDownload(const UpdateStatus& status);

}  // namespace kelbo::app
