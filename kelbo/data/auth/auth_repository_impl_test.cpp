/*
 * Exercises the repository over a loopback HTTP double and judges each call by its result or
 * AuthException, by the requests the double recorded and by the lines added to the diagnostic log.
 * The fixture wires the data sources to one HTTP client and one auth service, so a session opened
 * through the repository is also the one the reminder service reports under. The log grows through
 * a whole test, so checks on repeated messages compare only the text added since a snapshot.
 * Timeouts are reached by moving a fake clock once the double holds the request.
 */
#include "kelbo/data/auth/auth_repository_impl.h"

#include <gtest/gtest.h>

#include "kelbo/data/auth/auth_test_fixture.h"
#include "kelbo/data/auth/login_reminder_service.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class AuthRepositoryTest : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    appCheck = std::make_shared<AppCheckService>();
    // The double answers the cloud functions at the same base address as the identity calls, so
    // one object records both kinds of request.
    const std::string functions = identity.url();
    autoLogin = std::make_shared<AutoLoginDataSource>(http, appCheck, functions);
    loginLink = std::make_shared<AccountLoginLinkDataSource>(http, functions);
    reset = std::make_shared<PasswordResetDataSource>(http, appCheck, functions);
    reminderSource = std::make_shared<LoginReminderDataSource>(http, functions);
    reminders = std::make_shared<LoginReminderService>(reminderSource, auth);
    repo = std::make_shared<AuthRepositoryImpl>(auth, reset, loginLink, autoLogin);
  }
  // The repository and the reminder service were built on the auth service, so they go first; the
  // base teardown then drops that service between two loop drains and checks for uncaught errors.
  void TearDown() override {
    repo.reset();
    reminders.reset();
    AuthFixture::TearDown();
  }
  // Gives nullopt when the call succeeded, so comparing the result with an AuthError also fails on
  // an unexpected success. Exceptions other than AuthException are not caught here and fail the
  // test by themselves.
  std::optional<AuthError> failureOf(const toolkit::Future<void>& f) {
    try {
      await(f);
    } catch (const AuthException& e) {
      return e.error;
    }
    return std::nullopt;
  }

  std::shared_ptr<AppCheckService> appCheck;
  std::shared_ptr<AutoLoginDataSource> autoLogin;
  std::shared_ptr<AccountLoginLinkDataSource> loginLink;
  std::shared_ptr<PasswordResetDataSource> reset;
  std::shared_ptr<LoginReminderDataSource> reminderSource;
  std::shared_ptr<LoginReminderService> reminders;
  std::shared_ptr<AuthRepositoryImpl> repo;
};

TEST_F(AuthRepositoryTest, LoginAndRegisterAddTheirSuccessLines) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  const auto registered = await(repo->register_("r@x.y", "pw-123456"));
  EXPECT_TRUE(logHas("T4R-84 register: OK uid=" + registered.uid));
  EXPECT_TRUE(repo->isRegistered());
  await(repo->signOut());
  EXPECT_FALSE(repo->isRegistered());
  const auto back = await(repo->login("r@x.y", "pw-123456"));
  // The same uid shows that login came back to the registered account instead of creating another.
  EXPECT_EQ(back.uid, registered.uid);
  EXPECT_TRUE(logHas("T4R-74: login OK uid=" + registered.uid));
  // The scripted refusal does not say whether the address or the password was wrong; the
  // repository is expected to report it as userNotFound.
  identity.scriptError("/v1/accounts:signInWithPassword", "INVALID_LOGIN_CREDENTIALS");
  try {
    await(repo->login("r@x.y", "wrong"));
    // Without this line a login that went through would end the test as passed.
    ADD_FAILURE() << "no failure";
  } catch (const AuthException& e) {
    EXPECT_EQ(e.error, AuthError::userNotFound);
  }
}

TEST_F(AuthRepositoryTest, AutoLoginFromALink) {
  // A uid of the service's own length (28 characters).
  const std::string uid = identity.addAccount("link@x.y", "pw", "Zq3LkY8uVbN1sWc7TgH4eRjP2mXa");
  identity.setAutoLoginUser(uid, "link@x.y");
  auto ok = await(repo->autoLoginWithUserId(uid));
  ASSERT_TRUE(std::holds_alternative<AutoLoginSuccess>(ok));
  EXPECT_EQ(std::get<AutoLoginSuccess>(ok).result.uid, uid);
  // The link's id signs its account in on its own: the attempt line keeps only its start.
  EXPECT_TRUE(logHas("T4R-152: auto-login attempt uid=" + uid.substr(0, 10) + "\u2026"));
  // The attempt line may show 10 of the 28 characters followed by an ellipsis, so the full id can
  // match here only if the shortening is lost.
  EXPECT_FALSE(logHas("T4R-152: auto-login attempt uid=" + uid));
  EXPECT_TRUE(logHas("T4R-152: auto-login token minted (email known=true)"));
  // This line does carry the whole uid, which is why the negative check above is tied to the
  // attempt line instead of searching for the bare id.
  EXPECT_TRUE(logHas("T4R-152: auto-login OK uid=" + uid));
  const auto mint = identity.requestsTo("/mintAutoLoginToken")[0];
  EXPECT_EQ(mint.json, (Json{{"userId", uid}}));
  EXPECT_EQ(mint.authorization, "") << "called without the ID token";

  struct Case {
    const char* name;
    int status;
    const char* body;                  // the mint's answer, JSON text
    std::optional<std::string> email;  // of the AutoLoginFailed
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"unknown user", 404, R"({"error":"unknown"})", std::nullopt,
       "T4R-152: auto-login mint failed status=404 type=badResponse appCheck=none"},
      {"no token", 200, R"({"email":"a@b.c"})", std::nullopt,
       "T4R-152: auto-login mint returned no token"},
      {"empty token", 200, R"({"token":""})", std::nullopt,
       "T4R-152: auto-login mint returned no token"},
      {"refused token", 200, R"({"token":"forged","email":"known@x.y"})", "known@x.y",
       "T4R-152: auto-login sign-in failed after a successful lookup (email known) — "
       "AuthException(AuthError.unknown)"},
      {"refused token, no e-mail", 200, R"({"token":"forged"})", "",
       "auto-login sign-in failed after a successful lookup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identity.script("/mintAutoLoginToken", {c.status, Json::parse(c.body)});
    // Two cases expect the same "returned no token" line, so searching the whole log would let the
    // second pass on the output of the first.
    const std::string before = log();
    auto outcome = await(repo->autoLoginWithUserId("someone"));
    ASSERT_TRUE(std::holds_alternative<AutoLoginFailed>(outcome));
    EXPECT_EQ(std::get<AutoLoginFailed>(outcome).email, c.email);
    EXPECT_NE(log().substr(before.size()).find(c.logLine), std::string::npos);
  }
  EXPECT_TRUE(logHas("T4R-152: auto-login mint failed or uid unknown → no email to fall back to"));
}

TEST_F(AuthRepositoryTest, ManageAccountTokenNeedsASession) {
  EXPECT_EQ(await(repo->mintManageAccountToken()), std::nullopt);
  EXPECT_TRUE(logHas("ManageAccount: no ID token — cannot mint a login link"));
  // The count shows that the missing session is noticed before any request leaves, not through a
  // refusal by the server.
  EXPECT_EQ(identity.count("/mintAccountLoginToken"), 0);

  ASSERT_TRUE(await(repo->ensureSignedIn()));
  auto token = await(repo->mintManageAccountToken());
  ASSERT_TRUE(token);
  EXPECT_TRUE(logHas("ManageAccount: login token minted"));
  const auto call = identity.requestsTo("/mintAccountLoginToken")[0];
  EXPECT_EQ(call.authorization, "Bearer " + *await(auth->idToken()));
  EXPECT_EQ(call.body, "");

  // A 200 without a token and a 500 both come back as nullopt, so only the log line tells them
  // apart.
  identity.script("/mintAccountLoginToken", {200, Json::object()});
  EXPECT_EQ(await(repo->mintManageAccountToken()), std::nullopt);
  EXPECT_TRUE(logHas("ManageAccount: login token empty response"));
  identity.script("/mintAccountLoginToken", {500, Json{{"error", "boom"}}});
  EXPECT_EQ(await(repo->mintManageAccountToken()), std::nullopt);
  EXPECT_TRUE(logHas("ManageAccount: mint login token failed: HttpException [badResponse]"));
  // Checked last so that it covers the lines of the successful mint and of both failures after it.
  EXPECT_EQ(log().find(*token), std::string::npos) << "the login token stays out of the log";
}

TEST_F(AuthRepositoryTest, PasswordReset) {
  await(repo->sendPasswordReset("who@x.y"));
  EXPECT_TRUE(logHas(
      "T4R-80: reset requested for who@x.y → function accepted (status=200 ok=true appCheck=none); "
      "whether a letter was sent is only visible in the function logs"));
  EXPECT_EQ(identity.requestsTo("/requestPasswordReset")[0].json, (Json{{"email", "who@x.y"}}));

  // An answer without "ok" still counts as accepted: the call does not throw, and the log shows
  // null instead of false.
  identity.script("/requestPasswordReset", {200, Json::object()});
  await(repo->sendPasswordReset("who@x.y"));
  EXPECT_TRUE(logHas("(status=200 ok=null appCheck=none)"));

  // A 404 from this function is not turned into userNotFound; the caller gets the general error
  // and the details stay in the log.
  identity.script("/requestPasswordReset", {404, Json{{"error", "not found"}}});
  EXPECT_EQ(failureOf(repo->sendPasswordReset("who@x.y")), AuthError::unknown);
  EXPECT_TRUE(logHas(
      R"(T4R-80: reset for who@x.y FAILED status=404 type=badResponse appCheck=none body={"error":"not found"})"));

  // The function waits up to 40 s.
  identity.script("/requestPasswordReset", {.hang = true});
  auto late = repo->sendPasswordReset("who@x.y");
  // The clock may move only once the request is held by the double; moved earlier, the advance
  // could pass before the timeout had started.
  untilHanging(1);
  // The client's default receive timeout in the fixture is 20 s, so still waiting at 39 s shows
  // that this call has its own limit. Draining the loop lets a timer that is already due fire
  // before isDone is read.
  clock.advance(39s);
  toolkit::drainLoop();
  EXPECT_FALSE(late.isDone());
  // 39 s + 1 s reaches the 40 s limit exactly.
  clock.advance(1s);
  EXPECT_EQ(failureOf(late), AuthError::networkError);
  EXPECT_TRUE(logHas("FAILED status=null type=receiveTimeout appCheck=none"));
}

TEST_F(AuthRepositoryTest, LoginReportsGoUnderTheCurrentTokenAndNeverWithAttestation) {
  // Without a session nothing is sent and nothing logged.
  const std::string before = log();
  await(reminders->reportFailure("a@b.c"));
  EXPECT_EQ(identity.count("/reportLoginAttempt"), 0);
  EXPECT_EQ(log().substr(before.size()).find("LoginReminder"), std::string::npos);

  ASSERT_TRUE(await(auth->ensureSignedIn()));
  const auto anonymousToken = await(auth->idToken());
  await(reminders->reportFailure("a@b.c"));
  const auto report = identity.requestsTo("/reportLoginAttempt")[0];
  EXPECT_EQ(report.authorization, "Bearer " + *anonymousToken);
  EXPECT_EQ(report.json, (Json{{"email", "a@b.c"}, {"success", false}}));

  identity.script("/reportLoginAttempt", {.hang = true});
  auto late = reminders->reportSuccess("a@b.c");
  untilHanging(1);
  clock.advance(6s);
  // The timeout is swallowed by the service, so the log line below is the only trace of the failed
  // report.
  await(late);  // never fails
  EXPECT_TRUE(
      logHas("LoginReminder: report failed (success=true): HttpException [receiveTimeout]"));

  // Adds requests from the auto-login and reset sources, the two that were given the
  // AppCheckService, before the loop checks all recorded requests for the header.
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  identity.setAutoLoginUser("x", "x@y.z");
  await(repo->autoLoginWithUserId("x"));
  await(repo->sendPasswordReset("x@y.z"));
  for (const auto& r : identity.requests()) {
    EXPECT_FALSE(r.appCheck) << r.path << " carried an attestation header";
  }
  EXPECT_TRUE(logHas("AppCheck: token requested before activate() — sending none"));
  // Runs after the requests on purpose: the line expected above exists only when a token is asked
  // for before activation.
  await(appCheck->init());
  EXPECT_TRUE(
      logHas("AppCheck: skipped — no linux implementation, calls will carry no attestation token"));
}

}  // namespace
}  // namespace kelbo::app
