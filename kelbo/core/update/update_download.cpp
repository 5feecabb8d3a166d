/*
 * Hands the status's download address to the registered launcher without checking the update flags
 * or reporting back.
 */
#include "kelbo/core/update/update_download.h"

#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

void openUpdateDownload(const UpdateStatus& status) {
  toolkit::unawaited(getIt.get<UrlLauncherService>()->openExternal(status.downloadUrl));
}

}  // namespace kelbo::app
