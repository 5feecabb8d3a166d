// Opening addresses on the desktop, as the application sees it.
#pragma once

#include <functional>
#include <string>

#include "kelbo-engine/base/error.h"
#include "ui_engine/app_entry.h"

namespace kelbo::plugins {

enum class LaunchMode {
  kPlatformDefault,
  kExternalApplication,
  kInAppBrowserView,  // only http and https; the desktop has no in-app view, so it opens outside
};

class UrlLauncher : public ui_engine::Plugin {
 public:
  static constexpr const char* kName = "UrlLauncherPlugin";

  // Hands `url` to the desktop's handler for its scheme. Answers true once the desktop accepted
  // it, an error when it could not be opened, and an error before anything is opened when `url`
  // is not a valid address or the mode refuses its scheme. Error texts begin with
  // "url_launcher: " and never carry the address (it may hold a token in its query).
  virtual void Launch(const std::string& url, LaunchMode mode,
                      std::function<void(base::Result<bool>)> done) = 0;
};

}  // namespace kelbo::plugins
