// LoginCubit against the identity double: form checks, the sign-in and its failures, and the
// automatic sign-in from a link with its time-out.
#include "kelbo/presentation/login/login_cubit.h"

#include <gtest/gtest.h>

#include <vector>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/presentation/login/account_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

// The real repository, with automatic sign-ins held until the test lets them go (the real
// calls' own caps end them before the screen's 30 s would).
class GatedAutoLogin : public AuthRepository {
 public:
  explicit GatedAutoLogin(std::shared_ptr<AuthRepository> real) : real_(std::move(real)) {}
  toolkit::Future<std::optional<AuthResult>> ensureSignedIn() override {
    return real_->ensureSignedIn();
  }
  toolkit::Future<std::optional<AuthResult>> currentSession() override {
    return real_->currentSession();
  }
  toolkit::Future<void> signOut() override { return real_->signOut(); }
  bool isRegistered() const override { return real_->isRegistered(); }
  toolkit::Stream<bool> observeRegistered() override { return real_->observeRegistered(); }
  toolkit::Future<AuthResult> login(std::string e, std::string p) override {
    return real_->login(std::move(e), std::move(p));
  }
  toolkit::Future<AuthResult> register_(std::string e, std::string p) override {
    return real_->register_(std::move(e), std::move(p));
  }
  toolkit::Future<void> sendPasswordReset(std::string e) override {
    return real_->sendPasswordReset(std::move(e));
  }
  toolkit::Future<AutoLoginOutcome> autoLoginWithUserId(std::string userId) override {
    // The repository and the gate's future are copied into the coroutine before the wait, so
    // nothing is read through `this` once the gate opens.
    auto real = real_;
    auto gate = gate_.future();
    co_await gate;
    co_return co_await real->autoLoginWithUserId(std::move(userId));
  }
  toolkit::Future<std::optional<std::string>> mintManageAccountToken() override {
    return real_->mintManageAccountToken();
  }
  // Until this is called, a held attempt does not reach the real repository.
  void open() { gate_.complete(); }

 private:
  std::shared_ptr<AuthRepository> real_;
  toolkit::Completer<void> gate_;
};

class LoginCubitTest : public testing::AccountScreensFixture {
 protected:
  // Uses the fixture's repository unless a test passes its own. The list is emptied before the new
  // subscription, so it holds the states of this cubit alone. onInit() is left to the tests that
  // need it.
  std::shared_ptr<LoginCubit> make(std::shared_ptr<AuthRepository> auth = nullptr) {
    cubit = std::make_shared<LoginCubit>(auth ? auth : repo, urls, pipeline);
    states.clear();
    subscription = cubit->stream().listen([this](const LoginState& s) { states.push_back(s); });
    return cubit;
  }
  void TearDown() override {
    // Cancelled first, because the callback writes into this fixture. The cubit is closed and
    // released before the base class tears down; for tests that closed it themselves this is a
    // second close().
    subscription.cancel();
    if (cubit) await(cubit->close());
    cubit.reset();
    AccountScreensFixture::TearDown();
  }
  void fill(const std::string& email, const std::string& password) {
    cubit->setEmail(email);
    cubit->setPassword(password);
  }
  // Drains the loop after the sign-in has ended, so that work it queued is done before the caller
  // checks the state.
  void loginAndWait() {
    auto f = cubit->login();
    await(f);
    toolkit::drainLoop();
  }

  std::shared_ptr<LoginCubit> cubit;
  std::vector<LoginState> states;
  toolkit::StreamSubscription subscription;
};

TEST_F(LoginCubitTest, FormChecksStopBeforeTheServiceAndTypingClearsThem) {
  struct Case {
    std::string email, password;
    LoginError error;
    std::string line;
  };
  const Case cases[] = {
      {"", "secret", LoginError::emptyFields, "Login: empty fields"},
      {"   ", "secret", LoginError::emptyFields, "Login: empty fields"},
      {"me@x.yz", "", LoginError::emptyFields, "Login: empty fields"},
      {"me@x", "secret", LoginError::invalidEmail, "Login: invalid email format"},
      {" me@x.y ", "secret", LoginError::invalidEmail, "Login: invalid email format"},
  };
  make();
  for (const Case& c : cases) {
    fill(c.email, c.password);
    // fill() goes through the setters, and each of them clears the error, so a row does not
    // inherit one from the row before.
    EXPECT_EQ(cubit->state().error, std::nullopt);
    loginAndWait();
    EXPECT_EQ(cubit->state().error, c.error) << c.email;
    EXPECT_FALSE(cubit->state().loading);
    EXPECT_TRUE(logHas(c.line));
    cubit->setPassword(c.password + "x");
    EXPECT_EQ(cubit->state().error, std::nullopt) << "typing removes the error at once";
  }
  // Counted after the loop, so the zero covers all the rows.
  EXPECT_EQ(identity.count("/v1/accounts:signInWithPassword"), 0);
  EXPECT_FALSE(logHas("secretx"));
}

TEST_F(LoginCubitTest, SignInTrimsTheEmailSendsThePasswordAsTypedAndNeverLogsIt) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  const std::string uid = identity.addAccount("me@x.yz", " pass word ");
  make();
  fill("  me@x.yz\t", " pass word ");
  auto f = cubit->login();
  // login() runs at once up to its first wait, so the flag is visible before the future is
  // awaited.
  EXPECT_TRUE(cubit->state().loading);
  await(f);
  toolkit::drainLoop();
  EXPECT_EQ(cubit->state().route, LoginRoute::dismiss);
  EXPECT_FALSE(cubit->state().loading);
  // The length is 1 + 4 + 1 + 4 + 1 = 11, with both outer blanks included.
  EXPECT_TRUE(logHas("Login: attempt me@x.yz (pwdLen=11 — has edge whitespace, sent as typed)"));
  const auto sent = identity.requestsTo("/v1/accounts:signInWithPassword");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["email"], "me@x.yz");
  EXPECT_EQ(sent[0].json["password"], " pass word ");
  EXPECT_EQ(prefs->userId(), uid);
  // Searched for without the outer blanks, so a trimmed copy in the log would be found as well.
  EXPECT_FALSE(logHas("pass word"));
}

TEST_F(LoginCubitTest, ServiceFailuresShowTheirErrorAndAllButNetworkOnesAreReported) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  struct Case {
    std::string code;  // empty: the service does not answer
    LoginError error;
    std::string cause;
    int reports;
  };
  // The log keeps the finer cause while the screen gets the coarser error: a refusal as
  // INVALID_EMAIL is logged as AuthError.invalidEmail but shown as unknown.
  const Case cases[] = {
      {"INVALID_LOGIN_CREDENTIALS", LoginError::userNotFound, "AuthError.userNotFound", 1},
      {"INVALID_EMAIL", LoginError::unknown, "AuthError.invalidEmail", 1},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", LoginError::unknown, "AuthError.unknown", 1},
      {"", LoginError::networkError, "AuthError.networkError", 0},
  };
  make();
  // A password of blanks counts as filled in.
  fill("who@x.yz", "   ");
  for (const Case& c : cases) {
    // The identity double keeps counting from row to row, so each row compares with the numbers it
    // started from.
    const int before = identity.count("/reportLoginAttempt");
    const int hanging = identity.hanging();
    if (c.code.empty()) {
      identity.script("/v1/accounts:signInWithPassword", {.hang = true});
    } else {
      identity.scriptError("/v1/accounts:signInWithPassword", c.code);
    }
    auto f = cubit->login();
    if (c.code.empty()) {
      // The clock moves only once the request is pending; moved earlier, the 20 seconds could pass
      // before the call's own time limit had begun, and the wait below might not end.
      untilHanging(hanging + 1);
      clock.advance(20s);
    }
    await(f);
    toolkit::drainLoop();
    EXPECT_EQ(cubit->state().error, c.error) << c.cause;
    EXPECT_FALSE(cubit->state().loading);
    EXPECT_EQ(cubit->state().route, std::nullopt);
    EXPECT_TRUE(logHas("Login: FAILED for who@x.yz (" + c.cause + ")"));
    if (c.reports) {
      // login() does not await the report, so its end does not mean that the report has arrived.
      until([&] { return identity.count("/reportLoginAttempt") == before + 1; });
      EXPECT_EQ(identity.requestsTo("/reportLoginAttempt").back().json["success"], false);
    } else {
      // An absent request cannot be waited for; settling first gives a stray report the chance to
      // show up in the count.
      settle();
      EXPECT_EQ(identity.count("/reportLoginAttempt"), before);
    }
  }
}

TEST_F(LoginCubitTest, ASecondLoginWhileOneRunsDoesNothing) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  identity.addAccount("me@x.yz", "pw");
  identity.script("/v1/accounts:signInWithPassword", {.hold = true});
  make();
  fill("me@x.yz", "pw");
  auto first = cubit->login();
  // Waits until the first sign-in is held at the service, so the second call surely meets one in
  // progress.
  untilHanging(1);
  auto second = cubit->login();
  // The second call finds loading set and returns before any wait, so its future is done while the
  // first is still held.
  EXPECT_TRUE(second.isDone());
  identity.release();
  await(first);
  EXPECT_EQ(identity.count("/v1/accounts:signInWithPassword"), 1);
  EXPECT_EQ(cubit->state().route, LoginRoute::dismiss);
}

TEST_F(LoginCubitTest, ClosingDuringASignInLetsItFinishButEmitsNothing) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  const std::string uid = identity.addAccount("me@x.yz", "pw");
  identity.script("/v1/accounts:signInWithPassword", {.hold = true});
  make();
  fill("me@x.yz", "pw");
  auto f = cubit->login();
  untilHanging(1);
  // Delivers the states emitted so far before they are counted, so a larger number at the end
  // could only come from an emission after close().
  toolkit::drainLoop();
  const std::size_t seen = states.size();
  await(cubit->close());
  identity.release();
  await(f);
  toolkit::drainLoop();
  EXPECT_EQ(states.size(), seen);
  EXPECT_EQ(prefs->userId(), uid) << "the post-login steps still ran";
}

TEST_F(LoginCubitTest, LegalLinksOpenInTheInAppBrowserInTheWebsiteLanguage) {
  make();
  await(cubit->openTerms());
  await(cubit->openPrivacy());
  ASSERT_EQ(opener->calls.size(), 2u);
  // The cubit takes its code from the same function, so the test holds in whichever language it
  // runs.
  const std::string lang = websiteLanguageCode();
  EXPECT_EQ(opener->calls[0].url, Config::termsOfUseUrl(lang));
  EXPECT_EQ(opener->calls[1].url, Config::privacyPolicyUrl(lang));
  EXPECT_EQ(opener->calls[0].mode, UrlLaunchMode::inAppBrowserView);
}

TEST_F(LoginCubitTest, AnAutoLoginLinkSignsInAndIsConsumed) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  const std::string uid = identity.addAccount("linked@x.yz", "pw");
  identity.setAutoLoginUser("link-user-1", "linked@x.yz");
  // The link arrives before the cubit exists; the router keeps the id until onInit() consumes it.
  ASSERT_TRUE(links->requestOneLink(
      *toolkit::Uri::parse("https://links.example.test/x?deep_link_sub1=link-user-1")));
  make();
  cubit->onInit();
  EXPECT_TRUE(cubit->state().autoLoginInProgress);
  EXPECT_EQ(links->pendingAutoLoginUserId(), std::nullopt);
  // onInit() does not hand out the attempt's future, so the test watches the state for the route
  // instead.
  until([&] { return cubit->state().route.has_value(); });
  EXPECT_FALSE(cubit->state().autoLoginInProgress);
  EXPECT_EQ(cubit->state().autoLoginFailedEvent, 0);
  EXPECT_EQ(prefs->userId(), uid);
  EXPECT_TRUE(logHas("Open_LogIn"));
  EXPECT_TRUE(logHas("T4R-152: auto-login starting (attempt=1)"));
  // The stored copy of the id is checked only after pending work has had time to finish.
  settle();
  EXPECT_EQ(prefs->pendingAutoLoginUserId(), std::nullopt);
}

TEST_F(LoginCubitTest, AFailedAutoLoginFillsTheKnownEmailAndCountsOneFailure) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  struct Case {
    bool emailKnown;
    std::string email;
  };
  // Each row makes a new cubit, so the failure count starts from 0 and is 1 both times.
  for (const Case& c : {Case{true, "linked@x.yz"}, Case{false, ""}}) {
    // In the first row the id belongs to a known user but the token sign-in is refused, so the
    // failure can name the address. In the second the id "nobody" was never set up, and the field
    // stays empty.
    if (c.emailKnown) {
      identity.setAutoLoginUser("link-user", "linked@x.yz");
      identity.scriptError("/v1/accounts:signInWithCustomToken", "INVALID_CUSTOM_TOKEN");
    }
    links->requestAutoLogin(c.emailKnown ? "link-user" : "nobody");
    make();
    cubit->onInit();
    until([&] { return !cubit->state().autoLoginInProgress; });
    EXPECT_EQ(cubit->state().email, c.email);
    EXPECT_EQ(cubit->state().password, "");
    EXPECT_EQ(cubit->state().autoLoginFailedEvent, 1);
    EXPECT_EQ(cubit->state().route, std::nullopt);
    EXPECT_TRUE(logHas(std::string("T4R-152: auto-login did not complete (emailKnown=") +
                       (c.emailKnown ? "true" : "false") + ")"));
    await(cubit->close());
  }
}

TEST_F(LoginCubitTest, AnAutoLoginIdIsDroppedWhenAnEmailAccountIsSignedIn) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  identity.addAccount("me@x.yz", "pw");
  await(repo->login("me@x.yz", "pw"));
  // Without a registered account onInit() would start an attempt instead of taking the branch
  // under test.
  ASSERT_TRUE(repo->isRegistered());
  links->requestAutoLogin("someone-else");
  make();
  cubit->onInit();
  EXPECT_FALSE(cubit->state().autoLoginInProgress);
  // The refused id is used up all the same and cannot start a sign-in later.
  EXPECT_EQ(links->pendingAutoLoginUserId(), std::nullopt);
  EXPECT_TRUE(logHas("T4R-152: auto-login id present but already signed in — ignored"));
  settle();
  EXPECT_EQ(identity.count("/mintAutoLoginToken"), 0);
}

TEST_F(LoginCubitTest, AnAutoLoginThatAnswersAfterThirtySecondsIsOnlyLogged) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  const std::string uid = identity.addAccount("linked@x.yz", "pw");
  identity.setAutoLoginUser("late-user", "linked@x.yz");
  auto gated = std::make_shared<GatedAutoLogin>(repo);
  links->requestAutoLogin("late-user");
  make(gated);
  cubit->onInit();
  // Lets the attempt run up to the gate before the clock moves.
  toolkit::drainLoop();
  // 29 s and then 1 s more meet kAutoLoginTimeout from both sides: still running just before 30 s,
  // given up at 30 s.
  clock.advance(29s);
  EXPECT_TRUE(cubit->state().autoLoginInProgress);
  clock.advance(1s);
  EXPECT_FALSE(cubit->state().autoLoginInProgress);
  EXPECT_EQ(cubit->state().autoLoginFailedEvent, 1);
  EXPECT_TRUE(logHas("T4R-152: auto-login timed out after 30s (attempt=1)"));

  // The real sign-in begins only now and succeeds, but the time-out has raised the current number
  // to 2, so the outcome of attempt 1 is dropped.
  gated->open();
  until([&] { return logHas("auto-login result discarded"); });
  EXPECT_TRUE(logHas(
      "T4R-152: auto-login result discarded — attempt=1 is stale (current=2, closed=false)"));
  EXPECT_EQ(cubit->state().route, std::nullopt);
  // Still 1: the late outcome does not count as a second failure.
  EXPECT_EQ(cubit->state().autoLoginFailedEvent, 1);
  EXPECT_EQ(prefs->userId(), std::nullopt) << "no post-login step for a stale outcome";
  // Dropping the outcome skips the pipeline and the route, but does not undo the session that the
  // repository took on during the call.
  EXPECT_EQ(await(repo->currentSession())->uid, uid) << "the adopted session stays";
}

}  // namespace
}  // namespace kelbo::app
