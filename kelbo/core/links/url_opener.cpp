/*
 * Keeps the process's one opener and adapts the launcher's plug-in to it. UrlOpener::instance()
 * gives the refusing opener until setInstance, called directly or through
 * installUrlOpenerFromPlugins, puts another in the slot. PluginOpener translates the mode and
 * turns the plug-in's callback into a future: a result becomes its bool, an error becomes a
 * UrlOpenerError.
 */
#include "kelbo/core/links/url_opener.h"

#include <utility>

#include "plugins/url_launcher/url_launcher.h"
#include "ui_engine/app_entry.h"

namespace kelbo::app {
namespace {

// Before the application's entry has installed the launcher's plug-in (and in tools that have
// no launcher) nothing can be opened.
class RefusingOpener final : public UrlOpener {
 public:
  toolkit::Future<bool> launch(std::string, UrlLaunchMode) override {
    // Fails through the future instead of throwing, so callers meet it at the await like a
    // plug-in's error.
    return toolkit::Future<bool>::fromError(
        std::make_exception_ptr(UrlOpenerError("url_launcher: no URL opener is installed")));
  }
};

plugins::LaunchMode PluginMode(UrlLaunchMode mode) {
  switch (mode) {
    case UrlLaunchMode::externalApplication:
      return plugins::LaunchMode::kExternalApplication;
    case UrlLaunchMode::inAppBrowserView:
      return plugins::LaunchMode::kInAppBrowserView;
    case UrlLaunchMode::platformDefault:
      break;
  }
  return plugins::LaunchMode::kPlatformDefault;
}

class PluginOpener final : public UrlOpener {
 public:
  explicit PluginOpener(std::shared_ptr<plugins::UrlLauncher> plugin)
      : plugin_(std::move(plugin)) {}

  toolkit::Future<bool> launch(std::string url, UrlLaunchMode mode) override {
    toolkit::Completer<bool> done;
    // The callback owns a copy of the completer, so it can settle the future after launch has
    // returned.
    plugin_->Launch(url, PluginMode(mode), [done](base::Result<bool> result) {
      if (result) {
        done.complete(*result);
      } else {
        done.completeError(UrlOpenerError(result.error().message()));
      }
    });
    return done.future();
  }

 private:
  std::shared_ptr<plugins::UrlLauncher> plugin_;
};

std::shared_ptr<UrlOpener>& Installed() {
  // Built at the first call, so the slot already holds the refusing opener whenever it is first
  // read.
  static std::shared_ptr<UrlOpener> opener = std::make_shared<RefusingOpener>();
  return opener;
}

}  // namespace

std::shared_ptr<UrlOpener> UrlOpener::instance() { return Installed(); }

std::shared_ptr<UrlOpener> UrlOpener::setInstance(std::shared_ptr<UrlOpener> opener) {
  // Keeps null out of the slot: callers use instance() without a check.
  if (!opener) opener = std::make_shared<RefusingOpener>();
  return std::exchange(Installed(), std::move(opener));
}

bool installUrlOpenerFromPlugins(const ui_engine::PluginRegistry* plugins) {
  if (plugins == nullptr) return false;
  auto plugin = plugins->Get<plugins::UrlLauncher>();
  if (!plugin) return false;
  UrlOpener::setInstance(std::make_shared<PluginOpener>(std::move(plugin)));
  return true;
}

}  // namespace kelbo::app
