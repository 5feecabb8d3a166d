// Onboarding's holder on the GLib loop: the steps it shows, the pager's index, the finish that
// stores "onboarded" once and leads home, and the legal links.
#include "kelbo/presentation/onboarding/onboarding_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/presentation/privacy/first_run_test_fixture.h"
#include "kelbo/presentation/splash/splash_cubit.h"

namespace kelbo::app {
namespace {

// Each test makes its own holder, through open() or directly, and the base fixture supplies the
// services it is given. The list of emitted states holds only what arrives after listen(), so the
// initial state is not in it and the counts below cover changes alone.
class OnboardingCubitTest : public testing::FirstRunFixture {
 protected:
  void TearDown() override {
    // The holder is closed and released before the base fixture tears down the services it uses.
    // In the test that closes it early, this is a second close.
    if (cubit) toolkit::testing::await(cubit->close());
    cubit.reset();
    FirstRunFixture::TearDown();
  }
  // A null argument means the fixture's own preferences; the failed-write test passes its own
  // instead.
  OnboardingCubit& open(std::shared_ptr<PreferencesDataSource> with = nullptr) {
    cubit = std::make_shared<OnboardingCubit>(with ? with : prefs, urlLauncher,
                                              std::make_shared<RemoteConfigService>());
    listen();
    return *cubit;
  }
  void listen() {
    sub = cubit->stream().listen([this](const OnboardingState& s) { emitted.push_back(s); });
  }

  std::shared_ptr<OnboardingCubit> cubit;
  toolkit::StreamSubscription sub;
  std::vector<OnboardingState> emitted;
};

TEST_F(OnboardingCubitTest, TheRemoteConfigurationShowsTheReviewsStep) {
  open();
  // The remote configuration is freshly made and nothing is set on it, so this also pins down the
  // flag's value without any setup.
  EXPECT_EQ(cubit->state(), (OnboardingState{0, true, std::nullopt}));
  EXPECT_TRUE(logged("Onboarding: isInProduction=true → reviews step shown"));
  auto l10n = lookupAppLocalizations(Locale("en"));
  ASSERT_TRUE(l10n);
  const auto steps = buildOnboardingSteps(**l10n, cubit->state().isInProductionWindows);
  // Three feature steps plus the reviews step, which has to come last at index 3.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].title, "Safe & Secure");
  EXPECT_EQ(steps[0].background, "assets/onboarding_bg.png");
  EXPECT_EQ(steps[0].icon, "assets/onboarding_shield.svg");
  EXPECT_EQ(steps[0].features[1].label, "AES-256");
  EXPECT_EQ(steps[2].features[0].icon, "assets/ic_countries.svg");
  EXPECT_FALSE(steps[2].isReviews());
  ASSERT_TRUE(steps[3].isReviews());
  EXPECT_EQ(steps[3].background, "assets/onboarding_bg_4.png");
  EXPECT_FALSE(steps[3].icon);
  ASSERT_EQ(steps[3].reviews->size(), 3u);
  EXPECT_EQ((*steps[3].reviews)[0].name, "Emma R.");
  for (const auto& review : *steps[3].reviews) EXPECT_EQ(review.rating, 5);
}

TEST_F(OnboardingCubitTest, WithoutTheFlagThereAreThreeStepsAndTheLineSaysHidden) {
  // Uses the constructor that takes the flag itself, so no remote configuration is involved.
  // listen() is not called, as only the state and the log matter here.
  cubit = std::make_shared<OnboardingCubit>(prefs, urlLauncher, false);
  EXPECT_FALSE(cubit->state().isInProductionWindows);
  EXPECT_TRUE(logged("Onboarding: isInProduction=false → reviews step hidden"));
  auto l10n = lookupAppLocalizations(Locale("en"));
  EXPECT_EQ(buildOnboardingSteps(**l10n, false).size(), 3u);
}

TEST_F(OnboardingCubitTest, SetIndexFollowsThePagerAndKeepsTheFlag) {
  open();
  cubit->setIndex(2);
  cubit->setIndex(1);
  // Lets deliveries still queued on the loop reach the list before it is counted.
  toolkit::drainLoop();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].index, 2);
  EXPECT_EQ(emitted[1], (OnboardingState{1, true, std::nullopt}));
}

TEST_F(OnboardingCubitTest, FinishStoresTheFlagThenLeadsHomeOnce) {
  open();
  cubit->setIndex(3);
  // Both calls start before either is awaited, as with a double press on the button, so neither
  // may depend on the other having ended.
  auto first = cubit->finish();
  auto second = cubit->finish();
  toolkit::testing::await(first);
  toolkit::testing::await(second);
  toolkit::drainLoop();
  EXPECT_TRUE(reopenedPrefs()->isOnboarded());
  // The index is still 3: naming the route must not move the pager.
  EXPECT_EQ(cubit->state(), (OnboardingState{3, true, OnboardingRoute::home}));
  // The index change and one route: the second finish names the same route again.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].route, OnboardingRoute::home);
  EXPECT_TRUE(logged("Onboarding_Finish"));
  // From now on the start-up sends the user straight home.
  EXPECT_TRUE(resolvePostGateRoute());
}

TEST_F(OnboardingCubitTest, AHolderClosedBeforeTheWriteEndsStoresTheFlagAndGoesNowhere) {
  open();
  // Closing first makes the outcome certain: finish() still writes, then finds the holder closed
  // and returns without an event or a route. The future completes normally, so a user who left at
  // that moment is not asked again.
  toolkit::testing::await(cubit->close());
  toolkit::testing::await(cubit->finish());
  toolkit::drainLoop();
  EXPECT_TRUE(reopenedPrefs()->isOnboarded());
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(cubit->state().route, std::nullopt);
}

TEST_F(OnboardingCubitTest, AFailedWriteFailsFinishAndKeepsTheLastStep) {
  open(failingPrefs());
  cubit->setIndex(3);
  // The error status from the write comes out of the awaited future as an exception.
  EXPECT_THROW(toolkit::testing::await(cubit->finish()), std::runtime_error);
  toolkit::drainLoop();
  // With no route in the state, the screen stays where it is and another press can call finish()
  // again.
  EXPECT_EQ(cubit->state(), (OnboardingState{3, true, std::nullopt}));
}

TEST_F(OnboardingCubitTest, LegalLinksOpenInTheInAppBrowserInTheDisplayLanguage) {
  // The holder is given no locale, so the language has to come from the registered locale holder.
  // It is registered and set to French before the links are opened.
  auto locale = std::make_shared<AppLocaleCubit>();
  getIt.registerSingleton<AppLocaleCubit>(locale);
  locale->setLocale(Locale("fr"));
  open();
  toolkit::testing::await(cubit->openTerms());
  toolkit::testing::await(cubit->openPrivacy());
  ASSERT_EQ(opener->calls.size(), 2u);
  EXPECT_EQ(opener->calls[0].url, Config::termsOfUseUrl("fr"));
  EXPECT_EQ(opener->calls[1].url, Config::privacyPolicyUrl("fr"));
  for (const auto& call : opener->calls) EXPECT_EQ(call.mode, UrlLaunchMode::inAppBrowserView);
  // A declined launch is not an error for the caller: the future still completes without throwing.
  opener->answer = testing::RecordingOpener::Answer::decline;
  EXPECT_NO_THROW(toolkit::testing::await(cubit->openTerms()));
}

TEST(OnboardingReview, InitialIsTheFirstCharacterInUpperCase) {
  // A digit has no upper case and comes back as it is. The last two names are broken UTF-8: the
  // first begins with an ASCII byte that can be shown, the second with a lead byte that cannot
  // stand alone.
  const std::pair<const char*, const char*> cases[] = {
      {"emma R.", "E"}, {"", ""},       {"élodie", "É"}, {"Ωmega", "Ω"},
      {"9lives", "9"},  {"a\xff", "A"}, {"\xc3", ""}};
  for (const auto& [name, want] : cases) {
    EXPECT_EQ((OnboardingReview{name, "text", 5}.initial()), want) << name;
  }
}

}  // namespace
}  // namespace kelbo::app
