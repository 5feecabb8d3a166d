/*
 * Wires the application together by registering each service and cubit with the global locator,
 * along with how to build it. Most entries are lazy: a builder runs at the first request and
 * fetches its own dependencies from the locator, so one request can build a whole chain. A few
 * shared objects are made at once, some of them only if an earlier caller hasn't registered its
 * own. Screen cubits are factories that join shared services to a new cubit. The registered VPN
 * repository marks the set-up as done, and a repeated call returns without changes.
 */
#include "kelbo/app/di/setup_service_locator.h"

#include "kelbo/core/links/review_service.h"
#include "kelbo/core/links/share_service.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/logger/api_log_interceptor.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preference_store.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/core/services/push_service.h"
#include "kelbo/core/services/speech_service.h"
#include "kelbo/core/update/store_version_service.h"
#include "kelbo/core/update/update_manifest_data_source.h"
#include "kelbo/core/update/update_service.h"
#include "kelbo/data/account/account_session_service.h"
#include "kelbo/data/account/post_login_pipeline.h"
#include "kelbo/data/auth/auth_repository_impl.h"
#include "kelbo/data/auth/auth_session_store.h"
#include "kelbo/data/auth/rest_auth_service.h"
#include "kelbo/data/network_tools/geo_ip_data_source.h"
#include "kelbo/data/network_tools/speed_test_service.h"
#include "kelbo/data/services/auto_connect_service.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/data/services/network_kinds.h"
#include "kelbo/data/vpn/vpn2_repository_impl.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/presentation/geoip/geo_ip_cubit.h"
#include "kelbo/presentation/home/home_cubit.h"
#include "kelbo/presentation/killswitch/kill_switch_cubit.h"
#include "kelbo/presentation/login/login_cubit.h"
#include "kelbo/presentation/multihop/multi_hop_cubit.h"
#include "kelbo/presentation/onboarding/onboarding_cubit.h"
#include "kelbo/presentation/privacy/privacy_cubit.h"
#include "kelbo/presentation/register/register_cubit.h"
#include "kelbo/presentation/reset_password/reset_password_cubit.h"
#include "kelbo/presentation/router/app_links_service.h"
#include "kelbo/presentation/router/deep_link_router.h"
#include "kelbo/presentation/servers/servers_cubit.h"
#include "kelbo/presentation/settings/settings_cubit.h"
#include "kelbo/presentation/speedtest/speed_test_cubit.h"
#include "kelbo/presentation/update/app_update_cubit.h"
#include "kelbo/presentation/welcome/welcome_cubit.h"
#include "kelbo/toolkit/http_client.h"
#include "kelbo/toolkit/platform.h"

namespace kelbo::app {

namespace {

// Returns a builder, not an object, so nothing is constructed at registration. It fits types that
// can be made without arguments; a type with dependencies needs its own lambda.
template <class T>
std::function<std::shared_ptr<T>()> Make() {
  return [] { return std::make_shared<T>(); };
}

}  // namespace

// Uses the platform's data directory, which may be absent. The overload below then falls back to
// preferences held in memory.
toolkit::Future<void> setupServiceLocator() {
  return setupServiceLocator(toolkit::applicationDataDir());
}

// The builders capture nothing, so none of them keeps the dataDirectory reference beyond this
// call. They look dependencies up when they run, so a builder may name a type that is registered
// further down, as long as nobody requests it before this function ends.
toolkit::Future<void> setupServiceLocator(
    const std::optional<std::filesystem::path>& dataDirectory) {
  // The tunnel's repository is registered only here: its presence means the set-up has run.
  if (getIt.isRegistered<VpnRepository>()) return toolkit::makeReadyFuture();

  // DeepLinkRouter: registered by the router first; here only when it is not yet there.
  if (!getIt.isRegistered<DeepLinkRouter>()) {
    // Whichever instance is registered here is the one AppLinksService later receives. Replacing
    // one that the router already holds would split incoming links between two objects.
    getIt.registerSingleton<DeepLinkRouter>(std::make_shared<DeepLinkRouter>());
  }
  if (dataDirectory) {
    // Opened right away rather than lazily, because the directory is known only during this call.
    // PreferencesDataSource later wraps this same store.
    getIt.registerSingleton<PreferenceStore>(PreferenceStore::Open(*dataDirectory));
  } else {
    // A shared directory such as /tmp would let another user plant our preferences.
    shellLog(
        "Prefs: no data directory (neither XDG_DATA_HOME nor HOME is set) — preferences last for "
        "this run only");
    getIt.registerSingleton<PreferenceStore>(PreferenceStore::InMemory("no data directory"));
  }
  // One client serves every REST data source here, so they share its timeouts and its logging.
  getIt.registerLazySingleton<toolkit::HttpClient>([] {
    toolkit::BaseOptions options;
    options.connectTimeout = std::chrono::seconds(15);
    options.sendTimeout = std::chrono::seconds(20);
    options.receiveTimeout = std::chrono::seconds(20);
    auto client = std::make_shared<toolkit::HttpClient>(options);
    // Added before the client is handed out, so no request can go out ahead of the interceptor.
    client->addInterceptor(std::make_shared<core::ApiLogInterceptor>());
    return client;
  });
  // This is the pattern for the lazy entries below: the first get runs the lambda, which gets its
  // dependencies in turn, and later gets return the same object.
  getIt.registerLazySingleton<PreferencesDataSource>(
      [] { return std::make_shared<PreferencesDataSource>(getIt.get<PreferenceStore>()); });
  getIt.registerLazySingleton<LoginReminderDataSource>(
      [] { return std::make_shared<LoginReminderDataSource>(getIt.get<toolkit::HttpClient>()); });
  getIt.registerLazySingleton<GeoIpDataSource>(
      [] { return std::make_shared<GeoIpDataSource>(getIt.get<toolkit::HttpClient>()); });
  // AppCheckService is registered further down. This works because the lookup happens when the
  // lambda runs, not here.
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
  getIt.registerLazySingleton<UpdateManifestDataSource>(
      [] { return std::make_shared<UpdateManifestDataSource>(getIt.get<toolkit::HttpClient>()); });
  // DebugSettings is requested for the effect of building it, and the returned pointer is dropped.
  // The tunnel service therefore never exists before the settings do. The check lets this builder
  // also run where no settings are registered.
  getIt.registerLazySingleton<Vpn2TunnelService>([] {
    if (getIt.isRegistered<DebugSettings>()) getIt.get<DebugSettings>();
    return std::make_shared<Vpn2TunnelService>("notNeeded");
  });
  getIt.registerLazySingleton<AppInfoService>(Make<AppInfoService>());
  // Joins the update manifest, which needs the HTTP client, with the running application's version
  // information.
  getIt.registerLazySingleton<UpdateService>([] {
    return std::make_shared<UpdateService>(getIt.get<UpdateManifestDataSource>(),
                                           getIt.get<AppInfoService>());
  });
  getIt.registerLazySingleton<AppTrackingService>(Make<AppTrackingService>());
  getIt.registerLazySingleton<FirebaseService>(Make<FirebaseService>());
  getIt.registerLazySingleton<AnalyticsService>(Make<AnalyticsService>());
  getIt.registerLazySingleton<AppCheckService>(Make<AppCheckService>());
  getIt.registerLazySingleton<RemoteConfigService>(Make<RemoteConfigService>());
  // UrlLauncherService is registered just after this, which is harmless for the same reason: the
  // builder runs later.
  getIt.registerLazySingleton<StoreVersionService>([] {
    return std::make_shared<StoreVersionService>(getIt.get<RemoteConfigService>(),
                                                 getIt.get<UrlLauncherService>());
  });
  getIt.registerLazySingleton<UrlLauncherService>(Make<UrlLauncherService>());
  getIt.registerLazySingleton<ShareService>(Make<ShareService>());
  getIt.registerLazySingleton<ReviewService>(Make<ReviewService>());
  getIt.registerLazySingleton<SpeechService>(Make<SpeechService>());
  getIt.registerLazySingleton<NotificationService>(Make<NotificationService>());
  getIt.registerLazySingleton<NativeDiagnosticsService>(Make<NativeDiagnosticsService>());
  getIt.registerLazySingleton<KillSwitchPlatform>(Make<KillSwitchPlatform>());
  getIt.registerLazySingleton<MenuBarService>(Make<MenuBarService>());
  getIt.registerLazySingleton<LaunchAtLoginService>(Make<LaunchAtLoginService>());
  getIt.registerLazySingleton<DebugSettings>(Make<DebugSettings>());
  // The tunnel state is passed as a callable, not as a repository. Building this service therefore
  // doesn't build the VPN repository; the first call of the lambda does, and each call reads the
  // latest state.
  getIt.registerLazySingleton<ConnectivityService>([] {
    return std::make_shared<ConnectivityService>(
        std::make_shared<NetworkManagerKinds>(),
        [] { return getIt.get<VpnRepository>()->lastState(); }, getIt.get<DebugSettings>());
  });
  // The keyring is looked up when the store is first requested, so the entry code may register it
  // after this set-up but must do so before anything asks for a session. Without it the store
  // receives a null pointer. The store is kept for the whole run, so a keyring registered later is
  // not picked up.
  getIt.registerLazySingleton<SessionStore>([]() -> std::shared_ptr<SessionStore> {
    // The keyring plug-in, when the application's entry has registered it.
    std::shared_ptr<plugins::SecureStorage> storage;
    if (getIt.isRegistered<plugins::SecureStorage>()) storage = getIt.get<plugins::SecureStorage>();
    return std::make_shared<AuthSessionStore>(std::move(storage));
  });
  // Registered under the interface, so users depend on AuthService and not on the REST class.
  // Building it also builds the session store, which fixes the choice of keyring at that moment.
  getIt.registerLazySingleton<AuthService>([]() -> std::shared_ptr<AuthService> {
    return std::make_shared<RestAuthService>(getIt.get<toolkit::HttpClient>(),
                                             getIt.get<SessionStore>());
  });
  getIt.registerLazySingleton<SpeedTestService>(
      [] { return std::make_shared<SpeedTestService>(getIt.get<toolkit::HttpClient>()); });
  // Needs both the reminder's data source and the sign-in service, so requesting it builds the
  // session store too.
  getIt.registerLazySingleton<LoginReminderService>([] {
    return std::make_shared<LoginReminderService>(getIt.get<LoginReminderDataSource>(),
                                                  getIt.get<AuthService>());
  });
  getIt.registerLazySingleton<ApnsPlatform>(Make<ApnsPlatform>());
  getIt.registerLazySingleton<PushService>([] {
    // Built first for its effect, with the result dropped, so the platform side exists before the
    // push service starts its own work.
    getIt.get<ApnsPlatform>();
    return std::make_shared<PushService>(getIt.get<PreferencesDataSource>(),
                                         getIt.get<NotificationService>());
  });
  getIt.registerLazySingleton<AppsFlyerService>(Make<AppsFlyerService>());
  // The platform's link source is created inside the builder, so it doesn't exist until
  // AppLinksService is first requested.
  getIt.registerLazySingleton<AppLinksService>([] {
    return std::make_shared<AppLinksService>(getIt.get<DeepLinkRouter>(), platformLinkSource());
  });
  // Work that follows a sign-in. LoginCubit receives it, so opening the login screen builds the
  // reminder service and analytics if they don't exist yet.
  getIt.registerLazySingleton<PostLoginPipeline>([] {
    return std::make_shared<PostLoginPipeline>(getIt.get<LoginReminderService>(),
                                               getIt.get<PreferencesDataSource>(),
                                               getIt.get<AnalyticsService>());
  });
  // These two cubits hold state for the whole application, so they are shared singletons, unlike
  // the screen cubits below. An instance registered before the set-up is kept, because widgets may
  // already listen to it.
  if (!getIt.isRegistered<AppLocaleCubit>())
    getIt.registerSingleton<AppLocaleCubit>(std::make_shared<AppLocaleCubit>());
  if (!getIt.isRegistered<AppUpdateCubit>())
    getIt.registerSingleton<AppUpdateCubit>(std::make_shared<AppUpdateCubit>());
  // This entry is the marker that the check at the top looks for. It must stay registered in this
  // function alone: if other code registered it first, the set-up would return early and leave the
  // rest out. Being registered is enough, so the check doesn't build the tunnel.
  getIt.registerLazySingleton<VpnRepository>([]() -> std::shared_ptr<VpnRepository> {
    return std::make_shared<Vpn2RepositoryImpl>(getIt.get<Vpn2TunnelService>(),
                                                getIt.get<PreferencesDataSource>());
  });
  // Brings the sign-in service and three account data sources together behind one interface. The
  // cubits for login, registration, password reset and settings use this and not the parts.
  getIt.registerLazySingleton<AuthRepository>([]() -> std::shared_ptr<AuthRepository> {
    return std::make_shared<AuthRepositoryImpl>(
        getIt.get<AuthService>(), getIt.get<PasswordResetDataSource>(),
        getIt.get<AccountLoginLinkDataSource>(), getIt.get<AutoLoginDataSource>());
  });
  // Takes the repository itself, so requesting this service builds the tunnel side, unlike
  // requesting ConnectivityService alone.
  getIt.registerLazySingleton<AutoConnectService>([] {
    return std::make_shared<AutoConnectService>(getIt.get<PreferencesDataSource>(),
                                                getIt.get<VpnRepository>(),
                                                getIt.get<ConnectivityService>());
  });
  // The last argument asks AutoConnectService whether it is armed at the time of each call. A
  // plain bool would freeze the answer at construction, and a direct dependency would build
  // AutoConnectService along with this service.
  getIt.registerLazySingleton<KillSwitchService>([] {
    return std::make_shared<KillSwitchService>(
        getIt.get<PreferencesDataSource>(), getIt.get<VpnRepository>(),
        getIt.get<NotificationService>(), getIt.get<KillSwitchPlatform>(),
        getIt.get<ConnectivityService>(), [] { return getIt.get<AutoConnectService>()->armed(); });
  });
  // Holds both the kill switch and auto-connect directly, next to sign-in and the tunnel, so
  // requesting it builds nearly all of the connection services.
  getIt.registerLazySingleton<AccountSessionService>([] {
    return std::make_shared<AccountSessionService>(
        getIt.get<AuthRepository>(), getIt.get<VpnRepository>(), getIt.get<KillSwitchService>(),
        getIt.get<AutoConnectService>(), getIt.get<AnalyticsService>());
  });
  // Building the coordinator doesn't start it. A caller still has to call start().
  getIt.registerLazySingleton<MenuBarCoordinator>([] {
    return std::make_shared<MenuBarCoordinator>(getIt.get<MenuBarService>(),
                                                getIt.get<LaunchAtLoginService>());
  });
  // From here on the entries are factories: each get makes a new cubit, so a screen opened again
  // starts with fresh state while the services under it are shared. A caller must keep the pointer
  // it gets, because a second get returns a different object. HomeCubit receives five of its
  // services through bind, and the first request builds any that don't exist yet.
  getIt.registerFactory<HomeCubit>([] {
    return std::make_shared<HomeCubit>(
        getIt.get<VpnRepository>(), getIt.get<PreferencesDataSource>(),
        getIt.get<AnalyticsService>(),
        HomeCubit::bind(getIt.get<ConnectivityService>(), getIt.get<KillSwitchService>(),
                        getIt.get<AutoConnectService>(), getIt.get<ShareService>(),
                        getIt.get<UpdateService>()));
  });
  getIt.registerFactory<KillSwitchCubit>([] {
    return std::make_shared<KillSwitchCubit>(
        getIt.get<PreferencesDataSource>(), getIt.get<NotificationService>(),
        getIt.get<KillSwitchService>(), getIt.get<VpnRepository>(), getIt.get<AnalyticsService>());
  });
  getIt.registerFactory<ServersCubit>(
      [] { return std::make_shared<ServersCubit>(getIt.get<VpnRepository>()); });
  // Takes the same kill switch service as KillSwitchCubit and HomeCubit, so these screens act on
  // one shared state.
  getIt.registerFactory<MultiHopCubit>([] {
    return std::make_shared<MultiHopCubit>(
        getIt.get<VpnRepository>(), getIt.get<KillSwitchService>(),
        getIt.get<PreferencesDataSource>(), getIt.get<AnalyticsService>());
  });
  // SpeedTestCubit and GeoIpCubit share one GeoIpDataSource, although each get makes a new cubit.
  getIt.registerFactory<SpeedTestCubit>([] {
    return std::make_shared<SpeedTestCubit>(getIt.get<GeoIpDataSource>(),
                                            getIt.get<SpeedTestService>());
  });
  getIt.registerFactory<GeoIpCubit>(
      [] { return std::make_shared<GeoIpCubit>(getIt.get<GeoIpDataSource>()); });
  // Signing in and out spans several services, so this cubit gets AccountSessionService beside the
  // plain repository.
  getIt.registerFactory<SettingsCubit>([] {
    return std::make_shared<SettingsCubit>(
        getIt.get<PreferencesDataSource>(), getIt.get<ShareService>(),
        getIt.get<UrlLauncherService>(), getIt.get<AuthRepository>(),
        getIt.get<AccountSessionService>());
  });
  // Has no dependencies, so Make serves as a factory here just as it does for the lazy services
  // above.
  getIt.registerFactory<WelcomeCubit>(Make<WelcomeCubit>());
  getIt.registerFactory<PrivacyCubit>([] {
    return std::make_shared<PrivacyCubit>(getIt.get<PreferencesDataSource>(),
                                          getIt.get<UrlLauncherService>());
  });
  getIt.registerFactory<LoginCubit>([] {
    return std::make_shared<LoginCubit>(getIt.get<AuthRepository>(),
                                        getIt.get<UrlLauncherService>(),
                                        getIt.get<PostLoginPipeline>());
  });
  getIt.registerFactory<RegisterCubit>([] {
    return std::make_shared<RegisterCubit>(getIt.get<AuthRepository>(),
                                           getIt.get<AnalyticsService>());
  });
  getIt.registerFactory<ResetPasswordCubit>([] {
    return std::make_shared<ResetPasswordCubit>(getIt.get<AuthRepository>(),
                                                getIt.get<UrlLauncherService>());
  });
  // Reads RemoteConfigService as it stands. Requesting the cubit builds that service if needed but
  // doesn't call its init().
  getIt.registerFactory<OnboardingCubit>([] {
    return std::make_shared<OnboardingCubit>(getIt.get<PreferencesDataSource>(),
                                             getIt.get<UrlLauncherService>(),
                                             getIt.get<RemoteConfigService>());
  });

  // Everything above ran synchronously, so the future is already complete and a caller can wait on
  // it without running the loop.
  return toolkit::makeReadyFuture();
}

}  // namespace kelbo::app
