// The account screens' state holders against the identity double on loopback: the real
// identity client, account repository and post-login steps, the link router in the service
// locator, a recording URL opener and the application's clock under the test's control.
#pragma once

#include <memory>
#include <string>

#include "kelbo/core/links/links_test_fixture.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/data/account/post_login_pipeline.h"
#include "kelbo/data/auth/auth_repository_impl.h"
#include "kelbo/data/auth/auth_test_fixture.h"
#include "kelbo/presentation/router/deep_link_router.h"

namespace kelbo::app::testing {

class AccountScreensFixture : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    getIt.reset();
    prefs = std::make_shared<PreferencesDataSource>(PreferenceStore::InMemory("test"));
    getIt.registerSingleton<PreferencesDataSource>(prefs);
    links = std::make_shared<DeepLinkRouter>(std::string("links.example.test"));
    getIt.registerSingleton<DeepLinkRouter>(links);
    analytics = std::make_shared<AnalyticsService>();
    const std::string functions = identity.url();
    auto appCheck = std::make_shared<AppCheckService>();
    repo = std::make_shared<AuthRepositoryImpl>(
        auth, std::make_shared<PasswordResetDataSource>(http, appCheck, functions),
        std::make_shared<AccountLoginLinkDataSource>(http, functions),
        std::make_shared<AutoLoginDataSource>(http, appCheck, functions));
    pipeline = std::make_shared<PostLoginPipeline>(
        std::make_shared<LoginReminderService>(
            std::make_shared<LoginReminderDataSource>(http, functions), auth),
        prefs, analytics);
    urls = std::make_shared<UrlLauncherService>();
    opener = std::make_shared<RecordingOpener>();
    previousOpener = UrlOpener::setInstance(opener);
  }

  void TearDown() override {
    toolkit::drainLoop();
    UrlOpener::setInstance(previousOpener);
    getIt.reset();
    pipeline.reset();
    repo.reset();
    AuthFixture::TearDown();
  }

  // Runs the loop (real time) until `done`, at most 10 s.
  template <class F>
  void until(F done) {
    ASSERT_TRUE(toolkit::runLoopUntil(done, std::chrono::seconds(10)));
  }

  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<DeepLinkRouter> links;
  std::shared_ptr<AnalyticsService> analytics;
  std::shared_ptr<AuthRepositoryImpl> repo;
  std::shared_ptr<PostLoginPipeline> pipeline;
  std::shared_ptr<UrlLauncherService> urls;
  std::shared_ptr<RecordingOpener> opener;
  std::shared_ptr<UrlOpener> previousOpener;
};

}  // namespace kelbo::app::testing
