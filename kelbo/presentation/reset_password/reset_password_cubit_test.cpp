// ResetPasswordCubit against the reset function's double.
#include "kelbo/presentation/reset_password/reset_password_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/presentation/login/account_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

// Makes a fresh cubit on the fixture's repository and URL service for each test.
class ResetPasswordCubitTest : public testing::AccountScreensFixture {
 protected:
  void SetUp() override {
    AccountScreensFixture::SetUp();
    cubit = std::make_shared<ResetPasswordCubit>(repo, urls);
  }
  void TearDown() override {
    // The cubit is closed and released before the base class takes down the services it uses.
    await(cubit->close());
    cubit.reset();
    AccountScreensFixture::TearDown();
  }
  std::shared_ptr<ResetPasswordCubit> cubit;
};

TEST_F(ResetPasswordCubitTest, ChecksTheAddressWithoutLoggingIt) {
  cubit->onInit();
  EXPECT_TRUE(logHas("Restore_Open"));
  EXPECT_FALSE(cubit->state().active());
  cubit->setEmail("  ");
  EXPECT_FALSE(cubit->state().active());
  await(cubit->submit());
  EXPECT_EQ(cubit->state().error, ResetError::emptyEmail);
  // "who@x" is not blank, so active() is true, yet submit() refuses it: active() looks only for
  // presence, not for the form of an address.
  cubit->setEmail("who@x");
  EXPECT_TRUE(cubit->state().active());
  EXPECT_EQ(cubit->state().error, std::nullopt);
  await(cubit->submit());
  EXPECT_EQ(cubit->state().error, ResetError::invalidEmail);
  // Both refusals came from the local checks, so no request was sent.
  EXPECT_EQ(identity.count("/requestPasswordReset"), 0);
}

TEST_F(ResetPasswordCubitTest, AnAcceptedRequestDismissesWhateverTheAddress) {
  cubit->setEmail(" nobody@x.yz ");
  // submit() runs up to its first wait before it returns, so loading can be seen here without
  // turning the loop.
  auto f = cubit->submit();
  EXPECT_TRUE(cubit->state().loading);
  await(f);
  EXPECT_EQ(cubit->state().route, ResetRoute::dismiss);
  EXPECT_FALSE(cubit->state().loading);
  EXPECT_TRUE(logHas("Restore_email_send (nobody@x.yz)"));
  ASSERT_EQ(identity.count("/requestPasswordReset"), 1);
  EXPECT_EQ(identity.requestsTo("/requestPasswordReset")[0].json["email"], "nobody@x.yz");
}

TEST_F(ResetPasswordCubitTest, RefusalsShowUnknownAndANetworkFailureItsOwnError) {
  cubit->setEmail("who@x.yz");
  // A server answer of 500 is a reply, not a network failure, so it ends as unknown.
  identity.script("/requestPasswordReset", {500, Json{{"error", "internal"}}});
  await(cubit->submit());
  EXPECT_EQ(cubit->state().error, ResetError::unknown);
  EXPECT_FALSE(cubit->state().loading);

  identity.script("/requestPasswordReset", {.hang = true});
  auto f = cubit->submit();
  EXPECT_EQ(cubit->state().error, std::nullopt) << "an accepted submit clears the error";
  // The request must be waiting before the clock moves; otherwise the time could pass before its
  // time limit has started to count.
  untilHanging(1);
  // Forty seconds on the test clock are enough to end the unanswered request, with no real
  // waiting. The earlier unknown error must now be replaced by networkError.
  clock.advance(40s);
  await(f);
  EXPECT_EQ(cubit->state().error, ResetError::networkError);
  EXPECT_EQ(cubit->state().route, std::nullopt);
  EXPECT_FALSE(cubit->state().loading);
}

TEST_F(ResetPasswordCubitTest, LegalLinks) {
  // Privacy is opened first, so it is expected as call 0 and the terms as call 1.
  await(cubit->openPrivacy());
  await(cubit->openTerms());
  ASSERT_EQ(opener->calls.size(), 2u);
  EXPECT_EQ(opener->calls[0].url, Config::privacyPolicyUrl(websiteLanguageCode()));
  EXPECT_EQ(opener->calls[1].url, Config::termsOfUseUrl(websiteLanguageCode()));
}

}  // namespace
}  // namespace kelbo::app
