// RegisterCubit against the identity double: the order of the form checks, the sign-up that
// upgrades the anonymous session, its failures and the route requests.
#include "kelbo/presentation/register/register_cubit.h"

#include <gtest/gtest.h>

#include <vector>

#include "kelbo/presentation/login/account_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

// Records what the holder tells the outside, its states and its haptic requests, so tests can
// check that nothing was sent as well as what was.
class RegisterCubitTest : public testing::AccountScreensFixture {
 protected:
  // The base goes first, as the repository and analytics handed to the holder come from it.
  void SetUp() override {
    AccountScreensFixture::SetUp();
    cubit = std::make_shared<RegisterCubit>(repo, analytics);
    cubit->setHaptics([this](HapticImpact h) { haptics.push_back(h); });
    subscription = cubit->stream().listen([this](const RegisterState& s) { states.push_back(s); });
  }
  void TearDown() override {
    // Cancelled before the holder closes, and both before the base takes down the services the
    // holder uses.
    subscription.cancel();
    await(cubit->close());
    cubit.reset();
    AccountScreensFixture::TearDown();
  }
  // Goes through the setters as typing would, so it emits three states and clears any earlier
  // error.
  void fill(const std::string& email, const std::string& password, const std::string& confirm) {
    cubit->setEmail(email);
    cubit->setPassword(password);
    cubit->setConfirm(confirm);
  }

  std::shared_ptr<RegisterCubit> cubit;
  std::vector<RegisterState> states;
  std::vector<HapticImpact> haptics;
  toolkit::StreamSubscription subscription;
};

// A row that breaks several rules shows which check comes first, since only the first broken one
// is reported.
TEST_F(RegisterCubitTest, FormChecksInTheirOrder) {
  struct Case {
    std::string email, password, confirm;
    RegisterError error;
    std::string line;
  };
  // "password1" has 9 units and passes the length check. In the last row the trailing blank makes
  // 10 against 9, so the passwords differ.
  const Case cases[] = {
      {"", "password1", "password1", RegisterError::emptyFields, "T4R-84 register: empty fields"},
      {"me@x.yz", "password1", "", RegisterError::emptyFields, "T4R-84 register: empty fields"},
      // A malformed address wins over the password checks.
      {"me@x", "short", "other", RegisterError::invalidEmail,
       "T4R-84 register: invalid email format"},
      // The length wins over the mismatch; blanks count, an emoji counts twice.
      {"me@x.yz", "1234567", "other", RegisterError::weakPassword,
       "T4R-84 register: password too short (7)"},
      {"me@x.yz", "12345\U0001F600", "12345\U0001F600", RegisterError::weakPassword,
       "T4R-84 register: password too short (7)"},
      {"me@x.yz", "password1", "password1 ", RegisterError::passwordMismatch,
       "T4R-84 register: passwords do not match"},
  };
  for (const Case& c : cases) {
    fill(c.email, c.password, c.confirm);
    await(cubit->submit());
    EXPECT_EQ(cubit->state().error, c.error) << c.line;
    EXPECT_TRUE(logHas(c.line)) << c.line;
    // Setting the same text again is enough to clear the error, which also leaves the next row a
    // clean start.
    cubit->setConfirm(c.confirm);
    EXPECT_EQ(cubit->state().error, std::nullopt);
  }
  // The form checks end before the service is asked and give no haptic pulse.
  EXPECT_EQ(identity.count("/v1/accounts:update"), 0);
  EXPECT_EQ(identity.count("/v1/accounts:signUp"), 0);
  EXPECT_TRUE(haptics.empty());
}

TEST_F(RegisterCubitTest, SignUpUpgradesTheAnonymousSession) {
  // With an anonymous session in place the sign-up updates that account instead of creating one,
  // which is why the same uid is expected in the log below.
  const auto anon = await(repo->ensureSignedIn());
  ASSERT_TRUE(anon);
  cubit->onInit();
  EXPECT_TRUE(logHas("Register_Open"));
  fill(" new@x.yz ", " 7chars ", " 7chars ");  // a password of exactly 8 passes
  auto f = cubit->submit();
  // Read before awaiting: submit runs up to its first suspension at once, with loading already
  // set.
  EXPECT_TRUE(cubit->state().loading);
  await(f);
  toolkit::drainLoop();
  EXPECT_EQ(cubit->state().route, RegisterRoute::dismiss);
  EXPECT_FALSE(cubit->state().loading);
  EXPECT_EQ(haptics, std::vector<HapticImpact>{HapticImpact::medium});
  EXPECT_TRUE(logHas("T4R-84 register: attempt new@x.yz"));
  EXPECT_TRUE(logHas("Register_Success new@x.yz (uid=" + anon->uid + ")"));
  // Searching for the bare fragment finds the password in the log with or without its blanks.
  EXPECT_FALSE(logHas("7chars"));
  const auto sent = identity.requestsTo("/v1/accounts:update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["email"], "new@x.yz");
  // The address was sent trimmed, the password with both blanks.
  EXPECT_EQ(sent[0].json["password"], " 7chars ");
  EXPECT_TRUE(repo->isRegistered());
  EXPECT_EQ(prefs->userId(), std::nullopt) << "the register screen writes no preference";
}

// One filled form serves all rows: a failed submit keeps the fields and resets loading, so the
// next one can start straight away.
TEST_F(RegisterCubitTest, ServiceFailuresMapToTheirErrors) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  struct Case {
    std::string code;  // empty: no answer
    RegisterError error;
  };
  const Case cases[] = {
      {"EMAIL_EXISTS", RegisterError::emailTaken},
      {"WEAK_PASSWORD : Password should be at least 6 characters", RegisterError::weakPassword},
      {"INVALID_EMAIL", RegisterError::invalidEmail},
      {"OPERATION_NOT_ALLOWED", RegisterError::unknown},
      {"", RegisterError::networkError},
  };
  fill("new@x.yz", "password1", "password1");
  for (const Case& c : cases) {
    haptics.clear();
    // Counted before the submit, so that the wait below is for one request more than were already
    // hanging.
    const int hanging = identity.hanging();
    if (c.code.empty()) {
      identity.script("/v1/accounts:update", {.hang = true});
    } else {
      identity.scriptError("/v1/accounts:update", c.code);
    }
    auto f = cubit->submit();
    if (c.code.empty()) {
      // The request has to be under way before the clock moves, or its time limit would start only
      // after the jump. The 20 s are fake time and let the unanswered call end as a network error.
      untilHanging(hanging + 1);
      clock.advance(20s);
    }
    await(f);
    toolkit::drainLoop();
    EXPECT_EQ(cubit->state().error, c.error) << c.code;
    EXPECT_FALSE(cubit->state().loading);
    EXPECT_EQ(cubit->state().route, std::nullopt);
    // Clearing the list for each row makes this exactly one heavy pulse per failure.
    EXPECT_EQ(haptics, std::vector<HapticImpact>{HapticImpact::heavy});
  }
}

// Two requests for login raise the counter by one each, and the skip adds a third state.
TEST_F(RegisterCubitTest, EveryRouteRequestIsNewEvenForTheSameRoute) {
  cubit->goToLogin();
  const int first = cubit->state().routeRequest;
  cubit->goToLogin();
  EXPECT_EQ(cubit->state().route, RegisterRoute::login);
  EXPECT_EQ(cubit->state().routeRequest, first + 1);
  EXPECT_TRUE(logHas("T4R-84 register → Log In (existing account; uid will change)"));
  cubit->skip();
  EXPECT_EQ(cubit->state().route, RegisterRoute::dismiss);
  EXPECT_TRUE(logHas("Register_Skip"));
  toolkit::drainLoop();
  EXPECT_EQ(states.size(), 3u);
}

// The answer is held back until release(), so the skip and the close both land in the middle of
// the call.
TEST_F(RegisterCubitTest, SkipDuringASignUpClosesWhileTheSignUpFinishes) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  identity.script("/v1/accounts:update", {.hold = true});
  fill("new@x.yz", "password1", "password1");
  auto f = cubit->submit();
  // Waits until the service has the request; an earlier skip would not test a running sign-up.
  untilHanging(1);
  cubit->skip();
  EXPECT_EQ(cubit->state().route, RegisterRoute::dismiss);
  await(cubit->close());
  identity.release();
  // The coroutine resumes on a closed holder and returns without a new state, but the repository
  // has completed the upgrade.
  await(f);
  EXPECT_TRUE(repo->isRegistered());
}

}  // namespace
}  // namespace kelbo::app
