// The welcome screen's holder on the GLib loop: each choice is logged and named once, and a
// cleared choice can be made again.
#include "kelbo/presentation/welcome/welcome_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/core/links/links_test_fixture.h"
#include "kelbo/l10n/app_localizations.h"
#include "kelbo/toolkit/clock.h"

namespace kelbo::app {
namespace {

class WelcomeCubitTest : public testing::LinksFixture {
 protected:
  // Listening starts before the first choice, so emitted records each state from then on, with a
  // cleared one as nullopt.
  void SetUp() override {
    LinksFixture::SetUp();
    sub = cubit->stream().listen([this](const WelcomeState& s) { emitted.push_back(s.route); });
  }
  void TearDown() override {
    toolkit::testing::await(cubit->close());
    LinksFixture::TearDown();
  }

  // Declared first, so it is in place before the cubit is made and goes away after it.
  toolkit::ScopedFakeClock clock;
  std::shared_ptr<WelcomeCubit> cubit = std::make_shared<WelcomeCubit>();
  toolkit::StreamSubscription sub;
  std::vector<std::optional<WelcomeRoute>> emitted;
};

// Five calls give five states but three log lines, since clearRoute() writes none. The clear
// between the two log-ins is what makes the second one a change of state.
TEST_F(WelcomeCubitTest, ChoicesAreLoggedNamedAndClearedSoTheyWorkAgain) {
  EXPECT_EQ(cubit->state().route, std::nullopt);
  cubit->onLogin();
  cubit->clearRoute();
  // Back from the login screen: the same choice again.
  cubit->onLogin();
  cubit->clearRoute();
  cubit->onContinue();
  // Runs what is queued on the loop before emitted is compared.
  toolkit::drainLoop();
  EXPECT_EQ(emitted, (std::vector<std::optional<WelcomeRoute>>{WelcomeRoute::login, std::nullopt,
                                                               WelcomeRoute::login, std::nullopt,
                                                               WelcomeRoute::onboarding}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Welcome: log in", "Welcome: log in",
                                               "Welcome: continue → onboarding"}));
}

TEST_F(WelcomeCubitTest, CopyWithClearsOnlyWhenAsked) {
  const WelcomeState login{WelcomeRoute::login};
  EXPECT_EQ(login.copyWith(WelcomeRoute::onboarding).route, WelcomeRoute::onboarding);
  // The flag wins over a route passed with it.
  EXPECT_EQ(login.copyWith(WelcomeRoute::onboarding, true).route, std::nullopt);
  // A bare nullopt empties the route too, as copyWith() takes its argument and never falls back to
  // the old value.
  EXPECT_EQ(login.copyWith(std::nullopt).route, std::nullopt);
}

TEST(WelcomeTitle, IsTheProductNameInEveryLanguage) {
  for (const Locale& locale : supportedLocales()) {
    auto catalog = lookupAppLocalizations(locale);
    // Fatal, because the next line dereferences the catalog.
    ASSERT_TRUE(catalog) << locale.languageCode();
    EXPECT_EQ((*catalog)->appName(), "Kelbo") << locale.languageCode();
  }
}

}  // namespace
}  // namespace kelbo::app
