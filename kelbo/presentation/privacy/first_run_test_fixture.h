// What the first-run screens' holders are tested with: the diagnostic log in a private
// directory (the shell's lines routed into it), a recording link opener, preferences on disk,
// an account whose state the test sets, the link router and the fake app clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelbo/core/links/links_test_fixture.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preference_store.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/presentation/router/deep_link_router.h"
#include "kelbo/presentation/router/router_test_fixture.h"
#include "kelbo/toolkit/clock.h"

namespace kelbo::app::testing {

class FirstRunFixture : public LinksFixture {
 protected:
  void SetUp() override {
    LinksFixture::SetUp();
    getIt.reset();
    setShellLogSinkForTesting([](std::string_view line) { core::CrashLog::write(line); });
    prefs = std::make_shared<PreferencesDataSource>(
        PreferenceStore::Open(root() / "data/com.kelbo.app"));
    getIt.registerSingleton<PreferencesDataSource>(prefs);
    getIt.registerSingleton<AuthRepository>(auth);
    getIt.registerSingleton<DeepLinkRouter>(links);
    getIt.registerSingleton<AppTrackingService>(std::make_shared<AppTrackingService>());
    getIt.registerSingleton<AnalyticsService>(std::make_shared<AnalyticsService>());
  }
  void TearDown() override {
    toolkit::drainLoop();
    setShellLogSinkForTesting(nullptr);
    getIt.reset();
    LinksFixture::TearDown();
  }

  // Preferences whose every write fails.
  static std::shared_ptr<PreferencesDataSource> failingPrefs() {
    return std::make_shared<PreferencesDataSource>(PreferenceStore::InMemory("disk full"));
  }
  // The preferences as the next start would read them from disk.
  std::shared_ptr<PreferencesDataSource> reopenedPrefs() {
    return std::make_shared<PreferencesDataSource>(
        PreferenceStore::Open(root() / "data/com.kelbo.app"));
  }

  bool logged(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool loggedStartingWith(const std::string& prefix) {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  toolkit::ScopedFakeClock clock;
  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<FakeAuthRepository> auth = std::make_shared<FakeAuthRepository>();
  std::shared_ptr<DeepLinkRouter> links = std::make_shared<DeepLinkRouter>();
  std::shared_ptr<UrlLauncherService> urlLauncher = std::make_shared<UrlLauncherService>();
};

}  // namespace kelbo::app::testing
