#include "kelbo/app/di/setup_service_locator.h"

#include "kelbo/app/account/post_login_pipeline.h"
#include "kelbo/app/di/platform_facades.h"
#include "kelbo/app/di/service_locator.h"
#include "kelbo/app/di/shell_log.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/logger/api_log_interceptor.h"
#include "kelbo/data/auth/auth_repository_impl.h"
#include "kelbo/data/auth/auth_session_store.h"
#include "kelbo/data/auth/rest_auth_service.h"
#include "kelbo/data/datasources/local/preference_store.h"
#include "kelbo/data/datasources/local/preferences_data_source.h"
#include "kelbo/data/vpn/vpn2_repository_impl.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/http_client.h"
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
  if (dataDirectory) {
    getIt.registerSingleton<PreferenceStore>(PreferenceStore::Open(*dataDirectory));
  } else {
    // A shared directory such as /tmp would let another user plant our preferences.
    shellLog(
        "Prefs: no data directory (neither XDG_DATA_HOME nor HOME is set) — preferences last for "
        "this run only");
    getIt.registerSingleton<PreferenceStore>(PreferenceStore::InMemory("no data directory"));
  }
  getIt.registerLazySingleton<toolkit::HttpClient>([] {
    toolkit::BaseOptions options;
    options.connectTimeout = std::chrono::seconds(15);
    options.sendTimeout = std::chrono::seconds(20);
    options.receiveTimeout = std::chrono::seconds(20);
    auto client = std::make_shared<toolkit::HttpClient>(options);
    client->addInterceptor(std::make_shared<core::ApiLogInterceptor>());
    return client;
  });
  getIt.registerLazySingleton<PreferencesDataSource>(
      [] { return std::make_shared<PreferencesDataSource>(getIt.get<PreferenceStore>()); });
  getIt.registerLazySingleton<LoginReminderDataSource>(
      [] { return std::make_shared<LoginReminderDataSource>(getIt.get<toolkit::HttpClient>()); });
  // L GeoIpDataSource.
  getIt.registerLazySingleton<PasswordResetDataSource>([] {
    return std::make_shared<PasswordResetDataSource>(getIt.get<toolkit::HttpClient>(),
                                                     getIt.get<AppCheckService>());
  });
  getIt.registerLazySingleton<AccountLoginLinkDataSource>([] {
    return std::make_shared<AccountLoginLinkDataSource>(getIt.get<toolkit::HttpClient>());
  });
  getIt.registerLazySingleton<AutoLoginDataSource>([] {
    return std::make_shared<AutoLoginDataSource>(getIt.get<toolkit::HttpClient>(),
                                                 getIt.get<AppCheckService>());
  });
  // L UpdateManifestDataSource (HTTP client).
  getIt.registerLazySingleton<Vpn2TunnelService>([] {
    if (getIt.isRegistered<DebugSettings>()) getIt.get<DebugSettings>();
    return std::make_shared<Vpn2TunnelService>("notNeeded");
  });
  getIt.registerLazySingleton<AppInfoService>(Make<AppInfoService>());
  // L UpdateService (UpdateManifestDataSource, AppInfoService).
  getIt.registerLazySingleton<AppTrackingService>(Make<AppTrackingService>());
  getIt.registerLazySingleton<FirebaseService>(Make<FirebaseService>());
  getIt.registerLazySingleton<AnalyticsService>(Make<AnalyticsService>());
  getIt.registerLazySingleton<AppCheckService>(Make<AppCheckService>());
  getIt.registerLazySingleton<RemoteConfigService>(Make<RemoteConfigService>());
  // L StoreVersionService, UrlLauncherService, ShareService, ReviewService, SpeechService,
  //   NotificationService.
  getIt.registerLazySingleton<NativeDiagnosticsService>(Make<NativeDiagnosticsService>());
  // L KillSwitchPlatform.
  getIt.registerLazySingleton<MenuBarService>(Make<MenuBarService>());
  getIt.registerLazySingleton<LaunchAtLoginService>(Make<LaunchAtLoginService>());
  getIt.registerLazySingleton<DebugSettings>(Make<DebugSettings>());
  // L ConnectivityService.
  getIt.registerLazySingleton<SessionStore>([]() -> std::shared_ptr<SessionStore> {
    // The keyring plug-in, when the application's entry has registered it.
    std::shared_ptr<plugins::SecureStorage> storage;
    if (getIt.isRegistered<plugins::SecureStorage>()) storage = getIt.get<plugins::SecureStorage>();
    return std::make_shared<AuthSessionStore>(std::move(storage));
  });
  getIt.registerLazySingleton<AuthService>([]() -> std::shared_ptr<AuthService> {
    return std::make_shared<RestAuthService>(getIt.get<toolkit::HttpClient>(),
                                             getIt.get<SessionStore>());
  });
  // L SpeedTestService.
  getIt.registerLazySingleton<LoginReminderService>([] {
    return std::make_shared<LoginReminderService>(getIt.get<LoginReminderDataSource>(),
                                                  getIt.get<AuthService>());
  });
  getIt.registerLazySingleton<ApnsPlatform>(Make<ApnsPlatform>());
  // L PushService (looks up ApnsPlatform too).
  getIt.registerLazySingleton<AppsFlyerService>(Make<AppsFlyerService>());
  // L AppLinksService.
  getIt.registerLazySingleton<PostLoginPipeline>([] {
    return std::make_shared<PostLoginPipeline>(getIt.get<LoginReminderService>(),
                                               getIt.get<PreferencesDataSource>(),
                                               getIt.get<AnalyticsService>());
  });
  if (!getIt.isRegistered<AppLocaleCubit>())
    getIt.registerSingleton<AppLocaleCubit>(std::make_shared<AppLocaleCubit>());
  // S AppUpdateCubit: only when not yet registered.
  getIt.registerLazySingleton<VpnRepository>([]() -> std::shared_ptr<VpnRepository> {
    return std::make_shared<Vpn2RepositoryImpl>(getIt.get<Vpn2TunnelService>(),
                                                getIt.get<PreferencesDataSource>());
  });
  getIt.registerLazySingleton<AuthRepository>([]() -> std::shared_ptr<AuthRepository> {
    return std::make_shared<AuthRepositoryImpl>(
        getIt.get<AuthService>(), getIt.get<PasswordResetDataSource>(),
        getIt.get<AccountLoginLinkDataSource>(), getIt.get<AutoLoginDataSource>());
  });
  // L AutoConnectService, KillSwitchService, AccountSessionService (AuthRepository,
  //   VpnRepository, KillSwitchService, AutoConnectService, AnalyticsService).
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
