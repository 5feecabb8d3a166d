#include "kelbo/core/platform/platform_facades.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kelbo/app/di/setup_service_locator.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty locator, a captured log and its own directory. The locator and the log
// sink are process-wide, so a test that left either behind would affect the next one.
class FacadesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    getIt.reset();
    // The sink captures this fixture, so it must be removed before the fixture is destroyed.
    // TearDown does that.
    setShellLogSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
    std::string tmpl = (fs::temp_directory_path() / "kelbo-di-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, which is why the template is a writable
    // string, and dir_ is taken only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Registered services are dropped first, while the sink and the directory they may use still
    // exist.
    getIt.reset();
    setShellLogSinkForTesting(nullptr);
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a failed clean-up doesn't fail
    // the test.
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> lines_;
  fs::path dir_;
};

// The vector is compared whole, so it also proves silence: the second flyer.init() and the
// launch-at-login refresh add no line. The launch service is built with true and still reports
// itself unavailable.
TEST_F(FacadesTest, LogLines) {
  AppTrackingService().scheduleRequest();
  AppsFlyerService flyer;
  flyer.init().get();
  flyer.init().get();
  RemoteConfigService().init().get();
  LaunchAtLoginService launch(true);
  EXPECT_FALSE(launch.refreshAvailability().get());
  EXPECT_FALSE(launch.available());
  MenuBarCoordinator(std::make_shared<MenuBarService>(), std::make_shared<LaunchAtLoginService>())
      .start();
  EXPECT_EQ(lines_,
            (std::vector<std::string>{
                "ATT: skipped — no App Tracking Transparency on linux",
                "AppsFlyer: skipped — SDK has no linux implementation",
                "RemoteConfig: skipped — no linux implementation at this version; serving defaults "
                "(isInProduction=true isRateUs=false)",
                "MenuBar: not macOS → status item skipped",
            }));

  lines_.clear();
  AnalyticsService().init().get();
  int hooks = 0;
  // The callback counts how often the hooks are installed. Two init() calls must install them once
  // and log one line, which with the analytics line makes two.
  FirebaseService firebase([&] { ++hooks; });
  firebase.init().get();
  firebase.init().get();
  EXPECT_EQ(hooks, 1);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].starts_with("Analytics: ")) << lines_[0];
  EXPECT_TRUE(lines_[1].starts_with("T4R-114: ")) << lines_[1];
}

TEST_F(FacadesTest, RemoteConfigDefaults) {
  RemoteConfigService rc;
  EXPECT_TRUE(rc.getBool(RemoteConfigService::kInProductionFlag));
  EXPECT_FALSE(rc.getBool(RemoteConfigService::kRateUsFlag));
  EXPECT_TRUE(rc.isInProduction());
  EXPECT_FALSE(rc.isRateUs());
}

// The version is an empty string until init() has read the package information.
TEST_F(FacadesTest, AppInfoReadsPackageInformation) {
  AppInfoService info;
  EXPECT_EQ(info.version(), "");
  info.init().get();
  EXPECT_FALSE(info.version().empty());
  EXPECT_FALSE(info.buildNumber().empty());
  EXPECT_EQ(lines_.back(), "AppInfo: version=" + info.version() + " build=" + info.buildNumber());

  // The third argument replaces the reader with one that fails. init() then completes without
  // throwing, logs the reason and leaves both fields empty.
  AppInfoService broken({}, {},
                        []() -> base::Result<PackageInfo> { return base::Fail("no file"); });
  broken.init().get();
  EXPECT_EQ(lines_.back(), "AppInfo: read failed: no file");
  EXPECT_EQ(broken.version(), "");
  EXPECT_EQ(broken.buildNumber(), "");
}

// Covers two early states: no analytics service registered, and one registered but never
// initialised. Both calls must neither throw nor log.
TEST_F(FacadesTest, TrackEventBeforeSetupIsDropped) {
  EXPECT_NO_THROW(trackEvent("AppOpen"));
  getIt.registerSingleton<AnalyticsService>(std::make_shared<AnalyticsService>());
  EXPECT_NO_THROW(trackEvent("AppForeground", {{"k", "v"}}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FacadesTest, SetupRegistersOnceInOrder) {
  setupServiceLocator(dir_).get();
  auto order = getIt.registrationOrder();
  // A name that isn't registered gives the size of the list, which the ASSERT_LT in the loop below
  // catches before the order is compared.
  auto position = [&](std::string_view name) {
    return std::find(order.begin(), order.end(), "kelbo::app::" + std::string(name)) -
           order.begin();
  };
  // Only the relative order of these names is checked, so other registrations may lie between
  // them.
  const char* expected[] = {"PreferenceStore",  "PreferencesDataSource", "Vpn2TunnelService",
                            "AppInfoService",   "AppTrackingService",    "FirebaseService",
                            "AnalyticsService", "RemoteConfigService",   "NativeDiagnosticsService",
                            "MenuBarService",   "LaunchAtLoginService",  "DebugSettings",
                            "ApnsPlatform",     "AppsFlyerService",      "AppLocaleCubit",
                            "VpnRepository",    "MenuBarCoordinator"};
  for (size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_LT(position(expected[i]), static_cast<long>(order.size())) << expected[i];
    if (i > 0) {
      EXPECT_LT(position(expected[i - 1]), position(expected[i])) << expected[i];
    }
  }
  // Nothing but the preference store is made up front.
  EXPECT_FALSE(getIt.isBuilt<PreferencesDataSource>());
  EXPECT_EQ(getIt.get<PreferencesDataSource>(), getIt.get<PreferencesDataSource>());
  EXPECT_TRUE(getIt.get<PreferencesDataSource>()->setOnboarded().get());

  // The second call must return early. Had it registered a fresh store or new services, the count
  // would change or the onboarded flag set above could be lost.
  const size_t registered = order.size();
  setupServiceLocator(dir_).get();
  EXPECT_EQ(getIt.registrationOrder().size(), registered);
  EXPECT_TRUE(getIt.get<PreferencesDataSource>()->isOnboarded());
  EXPECT_FALSE(getIt.get<DebugSettings>()->enabled());
  // The set-up's own check asks whether the repository is registered, which must not build it.
  EXPECT_FALSE(getIt.isBuilt<VpnRepository>());
  EXPECT_EQ(getIt.get<VpnRepository>(), getIt.get<VpnRepository>());
  EXPECT_EQ(getIt.get<Vpn2TunnelService>()->extensionStatus(), "notNeeded");
}

}  // namespace
}  // namespace kelbo::app

namespace kelbo::app {
namespace {

// The pointer comparison shows that the set-up keeps the early instance, so listeners already
// attached to it stay connected to the one others get.
TEST_F(FacadesTest, SetupKeepsAHolderTheRouterRegisteredFirst) {
  auto early = std::make_shared<AppLocaleCubit>();
  getIt.registerSingleton<AppLocaleCubit>(early);
  setupServiceLocator(dir_).get();
  EXPECT_EQ(getIt.get<AppLocaleCubit>(), early);
}

TEST_F(FacadesTest, WithoutADataDirectoryPreferencesLastForTheRun) {
  setupServiceLocator(std::nullopt).get();
  ASSERT_FALSE(lines_.empty());
  EXPECT_TRUE(lines_[0].starts_with("Prefs: no data directory")) << lines_[0];
  auto prefs = getIt.get<PreferencesDataSource>();
  // The setter's false means the value wasn't saved, yet the same run still reads it back as set.
  EXPECT_FALSE(prefs->setOnboarded().get());
  EXPECT_TRUE(prefs->isOnboarded());
}

// Both hooks write what the diagnostic log's own hooks write: a prefix, the description, and
// the error's type on the next line.
TEST_F(FacadesTest, FirebaseRoutesUncaughtErrorsToTheLog) {
  FirebaseService firebase;
  firebase.init().get();
  toolkit::reportUncaughtError(std::make_exception_ptr(std::runtime_error("boom")));
  // Runs work pending on the loop before the captured lines are searched.
  toolkit::drainLoop();
  toolkit::reportFrameworkError(std::make_exception_ptr(std::logic_error("bad layout")));
  // The handlers belong to the toolkit, not to this FirebaseService, so they are cleared here to
  // keep them from reaching later tests.
  toolkit::setUncaughtErrorHandler({});
  toolkit::setFrameworkErrorHandler({});
  const std::vector<std::string> want = {"Uncaught: boom\nstd::runtime_error",
                                         "UiError: bad layout\nstd::logic_error"};
  for (const auto& line : want) {
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), line), lines_.end()) << line;
  }
}

}  // namespace
}  // namespace kelbo::app
