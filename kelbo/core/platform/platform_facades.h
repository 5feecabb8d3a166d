// Services that stand for platform features Linux lacks (analytics, attribution, tracking
// permission, remote configuration, menu bar, launch at login, native diagnostics, the push
// platform object), the application-information service and the debug settings. Each does
// what it can here and says so in the diagnostic log; none sends anything off the machine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kelbo-engine/base/error.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

using EventParameters = std::map<std::string, std::string>;

class AnalyticsService {
 public:
  toolkit::Future<void> init();
  // Events stay on the machine: there is no analytics platform on Linux.
  toolkit::Future<void> logEvent(std::string_view name, const EventParameters& parameters = {});
  void identify(std::string_view userId);
  void clearUser();
};

class AppTrackingService {
 public:
  void scheduleRequest();
};

class AppsFlyerService {
 public:
  toolkit::Future<void> init();  // logs on its first call only; no attribution data is collected

 private:
  bool initialised_ = false;
};

class FirebaseService {
 public:
  // Sends the UI framework's error reports and uncaught asynchronous errors to the diagnostic
  // log; the latter count as handled.
  static void RouteErrorsToLog();

  // `routeErrorsToLog` installs those hooks (tests pass their own).
  explicit FirebaseService(
      std::function<void()> routeErrorsToLog = &FirebaseService::RouteErrorsToLog);
  toolkit::Future<void> init();  // acts on its first call only
  bool initialised() const { return initialised_; }

 private:
  std::function<void()> routeErrorsToLog_;
  bool initialised_ = false;
};

class RemoteConfigService {
 public:
  static constexpr std::string_view kInProductionFlag = "isInProductionWindows";
  static constexpr std::string_view kRateUsFlag = "isRateUs";

  toolkit::Future<void> init();
  // Fixed defaults for the life of the process.
  bool getBool(std::string_view key) const { return key == kInProductionFlag; }
  bool isInProduction() const { return true; }
  bool isRateUs() const { return false; }
};

struct PackageInfo {
  std::string version;
  std::string buildNumber;
};

class AppInfoService {
 public:
  using Reader = std::function<base::Result<PackageInfo>()>;

  // The package information built into this binary.
  static base::Result<PackageInfo> ReadBuiltIn();

  explicit AppInfoService(std::string version = {}, std::string buildNumber = {},
                          Reader reader = &AppInfoService::ReadBuiltIn);
  // Reads the version and build number; on failure both stay as they were. Never fails.
  toolkit::Future<void> init();
  const std::string& version() const { return version_; }
  const std::string& buildNumber() const { return buildNumber_; }

 private:
  std::string version_;
  std::string buildNumber_;
  Reader reader_;
};

class LaunchAtLoginService {
 public:
  explicit LaunchAtLoginService(bool available = false) : available_(available) {}
  bool available() const { return available_; }
  toolkit::Future<bool> refreshAvailability();  // never available on Linux

 private:
  bool available_;
};

// Shows no status item: there is no menu bar extra on Linux.
class MenuBarService {};

class MenuBarCoordinator {
 public:
  MenuBarCoordinator(std::shared_ptr<MenuBarService> menuBar,
                     std::shared_ptr<LaunchAtLoginService> launchAtLogin);
  void start();
  void refreshMenu() {}

 private:
  std::shared_ptr<MenuBarService> menuBar_;
  std::shared_ptr<LaunchAtLoginService> launchAtLogin_;
};

// Native crash and diagnostics hooks exist on other platforms only.
class NativeDiagnosticsService {
 public:
  void attachNativeLog(std::string_view /*logPath*/) {}
  void reportPreviousRun() {}
};

// Made with the push service and not used further on Linux.
class ApnsPlatform {};

class DebugSettings {
 public:
  // Nothing in the application turns it on.
  bool enabled() const { return enabled_; }

 private:
  bool enabled_ = false;
};

// A named analytics event through AnalyticsService; dropped when the service is not
// registered yet. On Linux no event leaves the machine.
void trackEvent(std::string_view name, const EventParameters& parameters = {});

}  // namespace kelbo::app
