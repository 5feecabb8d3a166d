#include "kelbo/app/di/setup_service_locator.h"

#include "kelbo/app/di/platform_facades.h"
#include "kelbo/app/di/service_locator.h"
#include "kelbo/app/di/shell_log.h"
#include "kelbo/app/router/app_links_service.h"
#include "kelbo/app/router/deep_link_router.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/core/services/push_service.h"
#include "kelbo/core/services/speech_service.h"
#include "kelbo/data/datasources/local/preference_store.h"
#include "kelbo/data/datasources/local/preferences_data_source.h"
#include "kelbo/data/services/auto_connect_service.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/data/services/network_kinds.h"
#include "kelbo/data/vpn/vpn2_repository_impl.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/platform.h"

namespace kelbo::app {

namespace {

template <class T>
std::function<std::shared_ptr<T>()> Make() {
  return [] { return std::make_shared<T>(); };
}

}  // namespace

toolkit::Future<void> setupServiceLocator() {
  return setupServiceLocator(toolkit::applicationDataDir());
}

toolkit::Future<void> setupServiceLocator(
    const std::optional<std::filesystem::path>& dataDirectory) {
  // The tunnel's repository is registered only here: its presence means the set-up has run.
  if (getIt.isRegistered<VpnRepository>()) return toolkit::makeReadyFuture();

  // DeepLinkRouter: registered by the router first; here only when it is not yet there.
  if (!getIt.isRegistered<DeepLinkRouter>()) {
    getIt.registerSingleton<DeepLinkRouter>(std::make_shared<DeepLinkRouter>());
  }
  if (dataDirectory) {
    getIt.registerSingleton<PreferenceStore>(PreferenceStore::Open(*dataDirectory));
  } else {
    // A shared directory such as /tmp would let another user plant our preferences.
    shellLog(
        "Prefs: no data directory (neither XDG_DATA_HOME nor HOME is set) — preferences last for "
        "this run only");
    getIt.registerSingleton<PreferenceStore>(PreferenceStore::InMemory("no data directory"));
  }
  // L shared HTTP client (no base address; 15 s connect, 20 s send and receive; JSON answers;
  //   ApiLogInterceptor).
  getIt.registerLazySingleton<PreferencesDataSource>(
      [] { return std::make_shared<PreferencesDataSource>(getIt.get<PreferenceStore>()); });
  // L LoginReminderDataSource, GeoIpDataSource, PasswordResetDataSource,
  //   AccountLoginLinkDataSource, AutoLoginDataSource, UpdateManifestDataSource (HTTP client).
  getIt.registerLazySingleton<Vpn2TunnelService>([] {
    if (getIt.isRegistered<DebugSettings>()) getIt.get<DebugSettings>();
    return std::make_shared<Vpn2TunnelService>("notNeeded");
  });
  getIt.registerLazySingleton<AppInfoService>(Make<AppInfoService>());
  // L UpdateService (UpdateManifestDataSource, AppInfoService).
  getIt.registerLazySingleton<AppTrackingService>(Make<AppTrackingService>());
  getIt.registerLazySingleton<FirebaseService>(Make<FirebaseService>());
  getIt.registerLazySingleton<AnalyticsService>(Make<AnalyticsService>());
  // L AppCheckService.
  getIt.registerLazySingleton<RemoteConfigService>(Make<RemoteConfigService>());
  // L StoreVersionService, UrlLauncherService, ShareService, ReviewService.
  getIt.registerLazySingleton<SpeechService>(Make<SpeechService>());
  getIt.registerLazySingleton<NotificationService>(Make<NotificationService>());
  getIt.registerLazySingleton<NativeDiagnosticsService>(Make<NativeDiagnosticsService>());
  getIt.registerLazySingleton<KillSwitchPlatform>(Make<KillSwitchPlatform>());
  getIt.registerLazySingleton<MenuBarService>(Make<MenuBarService>());
  getIt.registerLazySingleton<LaunchAtLoginService>(Make<LaunchAtLoginService>());
  getIt.registerLazySingleton<DebugSettings>(Make<DebugSettings>());
  getIt.registerLazySingleton<ConnectivityService>([] {
    return std::make_shared<ConnectivityService>(
        std::make_shared<NetworkManagerKinds>(),
        [] { return getIt.get<VpnRepository>()->lastState(); }, getIt.get<DebugSettings>());
  });
  // L SessionStore, AuthService, SpeedTestService, LoginReminderService.
  getIt.registerLazySingleton<ApnsPlatform>(Make<ApnsPlatform>());
  getIt.registerLazySingleton<PushService>([] {
    getIt.get<ApnsPlatform>();
    return std::make_shared<PushService>(getIt.get<PreferencesDataSource>(),
                                         getIt.get<NotificationService>());
  });
  getIt.registerLazySingleton<AppsFlyerService>(Make<AppsFlyerService>());
  getIt.registerLazySingleton<AppLinksService>([] {
    return std::make_shared<AppLinksService>(getIt.get<DeepLinkRouter>(), platformLinkSource());
  });
  // L PostLoginPipeline.
  if (!getIt.isRegistered<AppLocaleCubit>())
    getIt.registerSingleton<AppLocaleCubit>(std::make_shared<AppLocaleCubit>());
  // S AppUpdateCubit: only when not yet registered.
  getIt.registerLazySingleton<VpnRepository>([]() -> std::shared_ptr<VpnRepository> {
    return std::make_shared<Vpn2RepositoryImpl>(getIt.get<Vpn2TunnelService>(),
                                                getIt.get<PreferencesDataSource>());
  });
  // L AuthRepository.
  getIt.registerLazySingleton<AutoConnectService>([] {
    return std::make_shared<AutoConnectService>(getIt.get<PreferencesDataSource>(),
                                                getIt.get<VpnRepository>(),
                                                getIt.get<ConnectivityService>());
  });
  getIt.registerLazySingleton<KillSwitchService>([] {
    return std::make_shared<KillSwitchService>(
        getIt.get<PreferencesDataSource>(), getIt.get<VpnRepository>(),
        getIt.get<NotificationService>(), getIt.get<KillSwitchPlatform>(),
        getIt.get<ConnectivityService>(), [] { return getIt.get<AutoConnectService>()->armed(); });
  });
  // L AccountSessionService.
  getIt.registerLazySingleton<MenuBarCoordinator>([] {
    return std::make_shared<MenuBarCoordinator>(getIt.get<MenuBarService>(),
                                                getIt.get<LaunchAtLoginService>());
  });
  // F HomeCubit, SettingsCubit, ServersCubit, SpeedTestCubit, GeoIpCubit, KillSwitchCubit,
  //   MultiHopCubit, WelcomeCubit, PrivacyCubit, LoginCubit, RegisterCubit,
  //   ResetPasswordCubit, OnboardingCubit.

  return toolkit::makeReadyFuture();
}

}  // namespace kelbo::app
