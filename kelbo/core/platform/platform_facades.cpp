/*
 * Gives Linux builds the service calls that start-up code expects. Each init here logs what it did
 * or skipped and returns a future that is already complete. FirebaseService installs the toolkit's
 * error handlers on its first init, and AppInfoService copies version data from its reader into
 * its own fields. trackEvent finds AnalyticsService through getIt, so what it does depends on
 * whether that service is registered.
 */
#include "kelbo/core/platform/platform_facades.h"

#include <exception>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/toolkit/loop.h"

#ifndef KELBO_APP_VERSION_TEXT
#define KELBO_APP_VERSION_TEXT ""
#endif
#ifndef KELBO_APP_BUILD_NUMBER_TEXT
#define KELBO_APP_BUILD_NUMBER_TEXT ""
#endif

namespace kelbo::app {

toolkit::Future<void> AnalyticsService::init() {
  shellLog(
      "Analytics: skipped — the analytics platform has no linux implementation; events are not "
      "sent");
  return toolkit::makeReadyFuture();
}
toolkit::Future<void> AnalyticsService::logEvent(std::string_view, const EventParameters&) {
  return toolkit::makeReadyFuture();
}
void AnalyticsService::identify(std::string_view) {}
void AnalyticsService::clearUser() {}

void AppTrackingService::scheduleRequest() {
  shellLog("ATT: skipped — no App Tracking Transparency on linux");
}

toolkit::Future<void> AppsFlyerService::init() {
  if (!initialised_) {
    initialised_ = true;
    shellLog("AppsFlyer: skipped — SDK has no linux implementation");
  }
  return toolkit::makeReadyFuture();
}

// An empty function is allowed: init then installs no hooks but still logs and marks the service
// initialised.
FirebaseService::FirebaseService(std::function<void()> routeErrorsToLog)
    : routeErrorsToLog_(std::move(routeErrorsToLog)) {}

void FirebaseService::RouteErrorsToLog() {
  // The same two lines as the diagnostic log's own hooks, so a reader finds one shape.
  toolkit::setFrameworkErrorHandler([](std::exception_ptr error) {
    shellLog("UiError: " + toolkit::describeError(error) + "\n" + toolkit::errorTypeName(error));
  });
  toolkit::setUncaughtErrorHandler([](std::exception_ptr error) {
    shellLog("Uncaught: " + toolkit::describeError(error) + "\n" + toolkit::errorTypeName(error));
    return true;
  });
}

toolkit::Future<void> FirebaseService::init() {
  if (!initialised_) {
    // Set before the hook runs, so a second call, even from inside the hook, does not install the
    // handlers again.
    initialised_ = true;
    if (routeErrorsToLog_) routeErrorsToLog_();
    shellLog(
        "T4R-114: Firebase core start-up skipped on linux — uncaught errors go to the diagnostic "
        "log only");
  }
  return toolkit::makeReadyFuture();
}

toolkit::Future<void> RemoteConfigService::init() {
  // The values in this text are written by hand and have to be kept in step with isInProduction
  // and isRateUs.
  shellLog(
      "RemoteConfig: skipped — no linux implementation at this version; serving defaults "
      "(isInProduction=true isRateUs=false)");
  return toolkit::makeReadyFuture();
}

base::Result<PackageInfo> AppInfoService::ReadBuiltIn() {
  PackageInfo info{KELBO_APP_VERSION_TEXT, KELBO_APP_BUILD_NUMBER_TEXT};
  // Only the version decides success; an empty build number is passed on as it is.
  if (info.version.empty()) return base::Fail("no version built in");
  return info;
}

AppInfoService::AppInfoService(std::string version, std::string buildNumber, Reader reader)
    : version_(std::move(version)),
      buildNumber_(std::move(buildNumber)),
      reader_(std::move(reader)) {}

toolkit::Future<void> AppInfoService::init() {
  // Starts as a failure so that an empty reader_ takes the same path as a reader that returns an
  // error.
  base::Result<PackageInfo> info = base::Fail("no package information source");
  try {
    if (reader_) info = reader_();
  } catch (const std::exception& e) {
    info = base::Fail(e.what());
  } catch (...) {
    info = base::Fail("unknown error");
  }
  if (!info) {
    shellLog("AppInfo: read failed: " + info.error().message());
    return toolkit::makeReadyFuture();
  }
  // Reached only after a successful read, so a service constructed with 1.0 and 7 still reports
  // 1.0 and 7 when its reader throws.
  version_ = info->version;
  buildNumber_ = info->buildNumber;
  shellLog("AppInfo: version=" + version_ + " build=" + buildNumber_);
  return toolkit::makeReadyFuture();
}

toolkit::Future<bool> LaunchAtLoginService::refreshAvailability() {
  // Overrides a true given to the constructor, so available() agrees with the future's answer.
  available_ = false;
  return toolkit::Future<bool>::fromValue(false);
}

MenuBarCoordinator::MenuBarCoordinator(std::shared_ptr<MenuBarService> menuBar,
                                       std::shared_ptr<LaunchAtLoginService> launchAtLogin)
    : menuBar_(std::move(menuBar)), launchAtLogin_(std::move(launchAtLogin)) {}

void MenuBarCoordinator::start() { shellLog("MenuBar: not macOS → status item skipped"); }

void trackEvent(std::string_view name, const EventParameters& parameters) {
  // For an unregistered type, get would throw ServiceNotRegistered, so the check comes first.
  if (!getIt.isRegistered<AnalyticsService>()) return;
  toolkit::unawaited(getIt.get<AnalyticsService>()->logEvent(name, parameters));
}

}  // namespace kelbo::app
