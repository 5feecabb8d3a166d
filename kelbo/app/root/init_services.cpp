// The start-up of the application's services, step by step. Only the cloud facades and the
// server prefetch are guarded; any other failure ends the start-up at its step (the splash
// logs it and routes anyway).
#include "kelbo/app/root/init_services.h"

#include "kelbo/app/di/setup_service_locator.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/core/services/push_service.h"
#include "kelbo/data/auth/app_check_service.h"
#include "kelbo/data/services/auto_connect_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/presentation/router/app_links_service.h"
#include "kelbo/presentation/router/deep_link_router.h"
#include "kelbo/presentation/splash/splash_cubit.h"
#include "kelbo/presentation/splash/startup_update_check.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/platform.h"

namespace kelbo::app {

namespace {

constexpr std::chrono::seconds kLogPathCap{20};

// The daemon's log tail path, or none when it does not answer within 20 s.
toolkit::Future<std::optional<std::string>> daemonLogPath() {
  try {
    co_return co_await toolkit::withTimeout(
        getIt.get<Vpn2TunnelService>()->logPath(),
        std::chrono::duration_cast<toolkit::Duration>(kLogPathCap));
  } catch (const toolkit::TimeoutException&) {
    // Only a timeout becomes none. Another failure of logPath passes through and ends the start-up
    // at this step.
    co_return std::nullopt;
  }
}

// The path is dropped: the start-up registers this to run before a share, where only the request
// itself matters.
toolkit::Future<void> refreshDaemonLogTail() { co_await getIt.get<Vpn2TunnelService>()->logPath(); }

// The menu is refreshed after the availability is known; the other way round it would be built
// from the old answer.
toolkit::Future<void> refreshLaunchAtLogin() {
  co_await getIt.get<LaunchAtLoginService>()->refreshAvailability();
  getIt.get<MenuBarCoordinator>()->refreshMenu();
}

// The cloud platform's facades; none of them is needed to run.
toolkit::Future<void> startCloudFacades() {
  // One guard spans the four steps, so the first failure skips the rest: if analytics fails, App
  // Check and the remote configuration are not started.
  try {
    co_await getIt.get<FirebaseService>()->init();
    co_await getIt.get<AnalyticsService>()->init();
    co_await getIt.get<AppCheckService>()->init();
    co_await getIt.get<RemoteConfigService>()->init();
    // The kill switch takes nothing from the remote configuration here.
  } catch (...) {
    shellLog("T4R-100: Firebase stack failed (" + toolkit::describeError(std::current_exception()) +
             ") — continuing without it (no crash reporting, remote flags served from defaults)");
  }
}

}  // namespace

toolkit::Future<void> initServices() {
  co_await core::CrashLog::init();
  shellLog("env: linux " + toolkit::operatingSystemVersion() + " · release=true");
  // Has to finish before the first lookup below. It also loads the preferences, which the next
  // lines read.
  co_await setupServiceLocator();
  auto prefs = getIt.get<PreferencesDataSource>();
  // The root component already listens to this cubit when the splash starts the services, so pages
  // on screen change to the saved language.
  getIt.get<AppLocaleCubit>()->restoreSaved(prefs->appLocaleCode());

  const VpnConnectionState tunnel = co_await getIt.get<VpnRepository>()->syncState();
  shellLog("T4R-102/108: Splash resolved the live tunnel state as " + std::string(name(tunnel)));

  co_await getIt.get<AppInfoService>()->init();
  // The one service here that may be absent; the others are looked up without asking and must be
  // registered.
  if (getIt.isRegistered<StartupUpdateCheck>()) co_await getIt.get<StartupUpdateCheck>()->check();

  auto diagnostics = getIt.get<NativeDiagnosticsService>();
  // Attached before the previous run is reported, so the log is in place by then; without a path
  // the report is made all the same.
  if (auto logPath = core::CrashLog::path()) diagnostics->attachNativeLog(*logPath);
  diagnostics->reportPreviousRun();

  const auto tail = co_await daemonLogPath();
  shellLog("T4R-174: tunnel holder log at " + tail.value_or("unknown"));
  if (tail) core::CrashLog::attachExtraLog(*tail);
  // Registered even when the tail is unknown, so a daemon too slow to answer now is asked again
  // later.
  core::CrashLog::addBeforeShare(&refreshDaemonLogTail);
  toolkit::unawaited(getIt.get<Vpn2TunnelService>()->flush());

  // Until privacy has been accepted, nothing is requested at this point.
  if (prefs->hasAcceptedPrivacy()) getIt.get<AppTrackingService>()->scheduleRequest();

  co_await startCloudFacades();

  // The saved state goes in before the link services are started, so it is not applied on top of
  // what they bring.
  getIt.get<DeepLinkRouter>()->seedFromPreferences();
  toolkit::unawaited(getIt.get<AppsFlyerService>()->init());
  co_await getIt.get<AppLinksService>()->init();

  const auto account = co_await getIt.get<AuthRepository>()->ensureSignedIn();
  // No account, or an anonymous one, is not identified. This stands before AppOpen, so the event
  // follows the identification.
  if (account && !account->isAnonymous) getIt.get<AnalyticsService>()->identify(account->uid);
  trackEvent("AppOpen");

  auto notifications = getIt.get<NotificationService>();
  // Awaited because the launch payload is taken from this same service next; the payload and push
  // then run beside the remaining steps.
  co_await notifications->init();
  toolkit::unawaited(notifications->takeLaunchPayload());
  toolkit::unawaited(getIt.get<PushService>()->init());

  auto killSwitch = getIt.get<KillSwitchService>();
  // Started before auto-connect is set going, so the kill switch comes first when a connection is
  // made automatically.
  killSwitch->start();
  toolkit::unawaited(killSwitch->logDropPushLaunch());
  toolkit::unawaited(getIt.get<AutoConnectService>()->start());

  auto menuBar = getIt.get<MenuBarCoordinator>();
  // The menu bar starts first, since refreshLaunchAtLogin ends by refreshing its menu.
  menuBar->start();
  toolkit::unawaited(refreshLaunchAtLogin());

  try {
    // Awaited so that the menu is refreshed with the fetched servers. On failure that refresh is
    // skipped and the start-up still completes.
    co_await getIt.get<VpnRepository>()->fetchServers();
    menuBar->refreshMenu();
  } catch (...) {
    shellLog("Splash: server prefetch failed: " + toolkit::describeError(std::current_exception()));
  }
}

}  // namespace kelbo::app
