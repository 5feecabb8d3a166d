// The desktop's URL opener as the application's services see it: the "UrlLauncherPlugin" that
// the launcher registers, behind a seam the application's entry installs once (and tests
// replace with a recording double).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "kelbo/toolkit/future.h"

namespace kelbo::ui_engine {
class PluginRegistry;
}

namespace kelbo::app {

enum class UrlLaunchMode {
  platformDefault,
  externalApplication,
  inAppBrowserView,  // http and https only
};

// What the opener fails with; the text never carries the address.
class UrlOpenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // True once the desktop accepted the address; fails with UrlOpenerError when it could not
  // be opened, and before anything is opened when the text is no address or the mode refuses
  // its scheme.
  virtual toolkit::Future<bool> launch(std::string url, UrlLaunchMode mode) = 0;

  // The installed opener; until one is installed, one that refuses every address.
  static std::shared_ptr<UrlOpener> instance();
  // Installs `opener` (null: the refusing one) and answers the previous one.
  static std::shared_ptr<UrlOpener> setInstance(std::shared_ptr<UrlOpener> opener);
};

// Installs the launcher's "UrlLauncherPlugin" from `plugins` as the opener; false (and the
// refusing opener stays) when the launcher registered none.
bool installUrlOpenerFromPlugins(const ui_engine::PluginRegistry* plugins);

}  // namespace kelbo::app
