// The privacy gate's holder on the GLib loop: where acceptance leads, what it stores and logs,
// and what a closed holder or a failed write leaves behind.
#include "kelbo/presentation/privacy/privacy_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/presentation/privacy/first_run_test_fixture.h"

namespace kelbo::app {
namespace {

// Each test opens its own holder through open(), because some need another store and one table
// opens a fresh holder per row.
class PrivacyCubitTest : public testing::FirstRunFixture {
 protected:
  void TearDown() override {
    // Closed while the loop and the service locator still work; the base then drains the loop and
    // resets the locator. Some tests have already closed the holder, so this may be a second
    // close.
    if (cubit) toolkit::testing::await(cubit->close());
    cubit.reset();
    FirstRunFixture::TearDown();
  }
  PrivacyCubit& open(std::shared_ptr<PreferencesDataSource> with = nullptr) {
    // Without an argument the holder gets the store on disk. A second call replaces both the
    // holder and the subscription, but `emitted` keeps its old entries until a test clears it.
    cubit = std::make_shared<PrivacyCubit>(with ? with : prefs, urlLauncher);
    sub = cubit->stream().listen([this](const PrivacyState& s) { emitted.push_back(s); });
    return *cubit;
  }

  std::shared_ptr<PrivacyCubit> cubit;
  toolkit::StreamSubscription sub;
  std::vector<PrivacyState> emitted;
};

// The rows switch on one input of the decision at a time: any single one is enough for home, and
// with none set the gate leads to welcome.
TEST_F(PrivacyCubitTest, AcceptStoresTheFlagAndLeadsWhereThePostGateDecisionSays) {
  struct Case {
    const char* name;
    bool registered, onboarded, loginPending;
    PrivacyRoute want;
  };
  const Case cases[] = {
      {"nothing yet", false, false, false, PrivacyRoute::welcome},
      {"registered account", true, false, false, PrivacyRoute::home},
      {"onboarded earlier", false, true, false, PrivacyRoute::home},
      {"login link pending", false, false, true, PrivacyRoute::home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth->registered = c.registered;
    if (c.onboarded) prefs->setOnboarded().ignore();
    if (c.loginPending) links->requestOpenLogin();
    open();
    EXPECT_EQ(cubit->state().route, std::nullopt);
    toolkit::testing::await(cubit->accept());
    // Lets pending stream deliveries reach `emitted` before it is counted.
    toolkit::drainLoop();
    EXPECT_EQ(cubit->state().route, c.want);
    ASSERT_EQ(emitted.size(), 1u);
    // Reads through a second store opened on the same directory, so the flag must be on disk and
    // not just in memory.
    EXPECT_TRUE(reopenedPrefs()->hasAcceptedPrivacy());
    toolkit::testing::await(cubit->close());
    emitted.clear();
    // The next case starts from a clean account and link state.
    auth->registered = false;
    // Links and preferences outlive the row. If the onboarded flag stayed set, the row with the
    // pending login would reach home even if the link were ignored.
    links->consumePendingLogin();
    prefs->clearAll().ignore();
  }
}

TEST_F(PrivacyCubitTest, AcceptLogsTrackingAndDecisionInOrder) {
  open();
  toolkit::testing::await(cubit->accept());
  const auto all = lines();
  auto at = [&](const std::string& prefix) {
    return std::find_if(all.begin(), all.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  const auto accepted = at("Privacy: accepted");
  const auto att = at("ATT: skipped — no App Tracking Transparency on linux");
  const auto decision = at("resolvePostGateRoute → welcome");
  // A line that was not found is end(), which compares as later than any found line, so the order
  // checks below mean something only after these three.
  ASSERT_NE(accepted, all.end());
  ASSERT_NE(att, all.end());
  ASSERT_NE(decision, all.end());
  EXPECT_LT(accepted, att);
  EXPECT_LT(att, decision);
}

// Both calls start before either is awaited. Each ends with the same route, and the second state
// equals the first, so listeners hear of it once.
TEST_F(PrivacyCubitTest, TwoQuickTapsStoreTwiceButNameTheRouteOnce) {
  open();
  auto first = cubit->accept();
  auto second = cubit->accept();
  toolkit::testing::await(first);
  toolkit::testing::await(second);
  toolkit::drainLoop();
  EXPECT_EQ(emitted.size(), 1u);
  EXPECT_EQ(cubit->state().route, PrivacyRoute::welcome);
}

// The close comes before accept even starts, yet the write still runs: the holder looks at
// isClosed only after the flag is stored.
TEST_F(PrivacyCubitTest, AHolderClosedBeforeTheWriteEndsStoresTheFlagAndGoesNowhere) {
  open();
  toolkit::testing::await(cubit->close());
  toolkit::testing::await(cubit->accept());
  toolkit::drainLoop();
  EXPECT_TRUE(reopenedPrefs()->hasAcceptedPrivacy());
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(cubit->state().route, std::nullopt);
  // Neither line may appear, since the tracking request and the route decision both come after
  // that check.
  EXPECT_FALSE(loggedStartingWith("ATT: skipped"));
  EXPECT_FALSE(loggedStartingWith("resolvePostGateRoute"));
}

// The store's error status becomes a runtime_error inside the coroutine and surfaces where the
// future is awaited.
TEST_F(PrivacyCubitTest, AFailedWriteFailsAcceptAndKeepsTheGate) {
  open(failingPrefs());
  auto accepting = cubit->accept();
  EXPECT_THROW(toolkit::testing::await(accepting), std::runtime_error);
  toolkit::drainLoop();
  EXPECT_TRUE(emitted.empty());
  EXPECT_FALSE(loggedStartingWith("ATT: skipped"));
  // A later tap with a working store goes on.
  toolkit::testing::await(cubit->close());
  // A new holder is needed because the store is fixed at construction.
  open();
  toolkit::testing::await(cubit->accept());
  EXPECT_EQ(cubit->state().route, PrivacyRoute::welcome);
}

// The language comes from the registered locale holder, so it is registered and set to "de" before
// the link is opened.
TEST_F(PrivacyCubitTest, ThePolicyOpensInTheInAppBrowserInTheDisplayLanguage) {
  auto locale = std::make_shared<AppLocaleCubit>();
  getIt.registerSingleton<AppLocaleCubit>(locale);
  locale->setLocale(Locale("de"));
  open();
  toolkit::testing::await(cubit->openPrivacyPolicy());
  ASSERT_EQ(opener->calls.size(), 1u);
  EXPECT_EQ(opener->calls[0].url, Config::privacyPolicyUrl("de"));
  EXPECT_EQ(opener->calls[0].mode, UrlLaunchMode::inAppBrowserView);

  // A refusing desktop is only logged.
  opener->answer = testing::RecordingOpener::Answer::fail;
  EXPECT_NO_THROW(toolkit::testing::await(cubit->openPrivacyPolicy()));
}

}  // namespace
}  // namespace kelbo::app
