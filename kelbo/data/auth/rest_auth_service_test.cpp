/*
 * Drives RestAuthService through its public calls against a local HTTP double of the identity
 * service, then checks the results, the requests sent, the log lines, the registered-state stream
 * and the session file. A test sets up accounts or scripted answers in identity, calls auth,
 * awaits the future and reads back what was recorded. makeService() gives a further service over
 * the same stored session, which stands for the next start of the process. Time-outs run on the
 * test clock, so a request has to be seen hanging at the double before the clock is moved.
 */
#include "kelbo/data/auth/rest_auth_service.h"

#include <gtest/gtest.h>

#include "kelbo/data/auth/auth_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

using testing::makeIdToken;
using Json = nlohmann::json;

class RestAuthServiceTest : public testing::AuthFixture {
 protected:
  // Collects what the registered-state stream carries.
  void watchRegistered() {
    // Tests call this before their first sign-in and later compare the whole list, so a value too
    // many fails just as a missing one does.
    sub = auth->observeRegistered().listen([this](const bool& v) { registered.push_back(v); });
  }
  // Turns an expected failure into a value whose error field can be compared. An exception of
  // another type is not caught here and fails the test by itself.
  AuthException authFailure(const toolkit::Future<AuthResult>& f) {
    try {
      await(f);
    } catch (const AuthException& e) {
      return e;
    }
    // ADD_FAILURE records the failure and carries on. The fatal ASSERT macros return without a
    // value, so they cannot be used in a function that returns one.
    ADD_FAILURE() << "no AuthException";
    return AuthException(AuthError::unknown);
  }
  std::vector<bool> registered;
  toolkit::StreamSubscription sub;
};

TEST_F(RestAuthServiceTest, FirstStartMakesAnAnonymousAccountAndTheNextStartRestoresIt) {
  watchRegistered();
  auto first = await(auth->ensureSignedIn());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isAnonymous);
  EXPECT_FALSE(first->uid.empty());
  EXPECT_FALSE(auth->isRegistered());
  ASSERT_EQ(identity.count("/v1/accounts:signUp"), 1);
  const auto signUp = identity.requestsTo("/v1/accounts:signUp")[0];
  EXPECT_EQ(signUp.key, "test-key");
  // The body holds neither email nor password, and that is what makes the sign-up anonymous: the
  // double marks an account as anonymous when the email is empty.
  EXPECT_EQ(signUp.json, (Json{{"returnSecureToken", true}}));
  EXPECT_TRUE(logHas("T4R-114 auth: signed in anonymously uid=" + first->uid));
  settle();
  EXPECT_EQ(registered, std::vector<bool>{false});
  ASSERT_TRUE(std::filesystem::exists(sessionFile()));

  // The next process finds the stored session and refreshes it instead of signing up again.
  auto next = makeService();
  auto restored = await(next->ensureSignedIn());
  ASSERT_TRUE(restored);
  // The whole result has to match, the anonymous flag included. The refresh answer has no field
  // for that flag, so it is read from the sign_in_provider claim of the new ID token.
  EXPECT_EQ(*restored, *first);
  EXPECT_EQ(identity.count("/v1/accounts:signUp"), 1);
  ASSERT_EQ(identity.count("/v1/token"), 1);
  const auto refresh = identity.requestsTo("/v1/token")[0];
  EXPECT_EQ(refresh.key, "test-key");
  EXPECT_EQ(refresh.contentType, "application/x-www-form-urlencoded");
  // The body was form-encoded, not JSON. The double copies the form fields into a JSON object, so
  // both kinds of request are read through the same member.
  EXPECT_EQ(refresh.json["grant_type"], "refresh_token");
  EXPECT_TRUE(logHas("T4R-114 auth: restored session uid=" + first->uid + " anonymous=true"));
  settle();
  EXPECT_EQ(registered, std::vector<bool>{false}) << "a restore publishes nothing";
}

// A 500 answer is not a verdict on the refresh token, so the refresh step keeps the session.
// ensureSignedIn still needs an identity now, goes on to an anonymous sign-up, and the new account
// then takes the place of uid-old in the store.
TEST_F(RestAuthServiceTest, StoredSessionThatCannotBeRefreshedGivesWayToANewAnonymousAccount) {
  await(store->save("refresh-stale", "uid-old"));
  identity.scriptError("/v1/token", "INTERNAL", 500);
  auto result = await(auth->ensureSignedIn());
  ASSERT_TRUE(result);
  EXPECT_NE(result->uid, "uid-old");
  EXPECT_TRUE(
      logHas("T4R-114 auth: token refresh failed (INTERNAL) — keeping the session and "
             "retrying later"));
  EXPECT_TRUE(logHas("T4R-114 auth: stored session could not be refreshed"));
  settle();
  EXPECT_EQ(await(store->read())->uid, result->uid);
}

TEST_F(RestAuthServiceTest, UnreachableServiceAtStartGivesNoIdentityAndLaterRetriesTheRefresh) {
  await(store->save("refresh-kept", "uid-kept"));
  identity.script("/v1/token", {.hang = true});
  identity.script("/v1/accounts:signUp", {.hang = true});
  auto start = auth->ensureSignedIn();
  // The double's hanging count only goes up. 1 means the refresh has arrived and 2 means the
  // sign-up that follows it has arrived too. Moving the clock before a request is under way would
  // leave its 20 s time-out still to run, and the test would wait on it.
  untilHanging(1);
  clock.advance(20s);
  untilHanging(2);
  clock.advance(20s);
  EXPECT_EQ(await(start), std::nullopt);
  EXPECT_TRUE(logHas("token refresh failed (receiveTimeout)"));
  EXPECT_TRUE(logHas("T4R-114 auth: anonymous sign-in FAILED ("));
  EXPECT_TRUE(logHas(") — no identity this session"));
  // The refresh token read from the store stays, so a token request tries again.
  EXPECT_EQ(identity.count("/v1/token"), 1);
  EXPECT_EQ(await(auth->idToken()), std::nullopt);  // the kept refresh token is unknown there
  // One request from the start and one from idToken() make two. The second body shows that the
  // token from the store outlived the time-out, since no sign-in has supplied another.
  ASSERT_EQ(identity.count("/v1/token"), 2);
  EXPECT_EQ(identity.requestsTo("/v1/token")[1].json["refresh_token"], "refresh-kept");
}

TEST_F(RestAuthServiceTest, ClaimsOfTheIdTokenOverrideWhatTheAnswerSaid) {
  struct Case {
    const char* name;
    Json claims;  // null: the token is the literal below
    const char* literal;
    bool anonymous;
    std::string uid;
    std::string email;
    bool logsClaimsError;
  };
  // In each case the answer says localId u-answer and gives no email, so another uid or an email
  // can only come from the claims. user_id or sub replaces the uid, and u-answer remains when both
  // are absent or the token cannot be read. A token without dots is passed over silently, whereas
  // a payload that is present but unreadable is logged once.
  const std::vector<Case> cases = {
      {"anonymous provider",
       {{"user_id", "u-claim"}, {"firebase", {{"sign_in_provider", "anonymous"}}}},
       "",
       true,
       "u-claim",
       "",
       false},
      {"password provider",
       {{"user_id", "u-claim"}, {"firebase", {{"sign_in_provider", "password"}}}},
       "",
       false,
       "u-claim",
       "",
       false},
      {"sub only",
       {{"sub", "u-sub"}, {"email", "claim@x.y"}},
       "",
       false,
       "u-sub",
       "claim@x.y",
       false},
      {"neither", {{"aud", "x"}}, "", false, "u-answer", "", false},
      {"one part", nullptr, "no-dots-at-all", false, "u-answer", "", false},
      {"not base64", nullptr, "a.%%%.c", false, "u-answer", "", true},
      {"not an object", nullptr, "a.WzEsMl0.c", false, "u-answer", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = makeService();
    // A null claims value selects the literal, which lets the table hold tokens that makeIdToken
    // could not build.
    const std::string token = c.claims.is_null() ? c.literal : makeIdToken(c.claims);
    identity.script(
        "/v1/accounts:signInWithPassword",
        {200, Json{{"idToken", token}, {"refreshToken", "r"}, {"localId", "u-answer"}}});
    // The log runs on through all the cases, so only the growth since this point belongs to the
    // current one.
    const int errorsBefore = logCount("could not read the ID token claims");
    auto result = await(service->signIn("a@b.c", "secret-pw"));
    EXPECT_EQ(result.isAnonymous, c.anonymous);
    EXPECT_EQ(result.uid, c.uid);
    EXPECT_EQ(result.email, c.email);
    EXPECT_EQ(service->isRegistered(), !c.anonymous);
    EXPECT_EQ(logCount("could not read the ID token claims") - errorsBefore,
              c.logsClaimsError ? 1 : 0);
  }
}

TEST_F(RestAuthServiceTest,
       TokensComeFromMemoryUntilFiveMinutesBeforeExpiryAndOneRefreshServesAll) {
  identity.addAccount("a@b.c", "pw");
  const auto signedIn = await(auth->signIn("a@b.c", "pw"));
  EXPECT_FALSE(signedIn.isAnonymous);
  auto first = await(auth->idToken());
  ASSERT_TRUE(first);
  // The two steps lie on either side of 3300 s, which is a lifetime of 3600 s less the margin of
  // 300 s. At 3299 s the token still comes from memory, and at 3301 s a request has to refresh it.
  clock.advance(3299s);
  EXPECT_EQ(await(auth->idToken()), first);
  EXPECT_EQ(identity.count("/v1/token"), 0);

  clock.advance(2s);  // inside the last 300 s
  // All three calls start before the first await, so the refresh begun by the first is still under
  // way for the others. Even the forced call joins it instead of sending its own, which is why the
  // count is 1 and the three tokens are equal.
  auto a = auth->idToken();
  auto b = auth->idToken();
  auto forced = auth->idToken(/*forceRefresh=*/true);
  const auto ta = await(a), tb = await(b), tf = await(forced);
  EXPECT_EQ(identity.count("/v1/token"), 1);
  ASSERT_TRUE(ta);
  EXPECT_NE(ta, first);
  EXPECT_EQ(ta, tb);
  EXPECT_EQ(ta, tf);
  EXPECT_EQ(await(auth->idToken()), ta);
  EXPECT_EQ(identity.count("/v1/token"), 1);
  // With no refresh under way, forcing one sends a new request although the token in memory is
  // fresh. The double puts a running serial in each ID token, so the new one is bound to differ.
  EXPECT_EQ(await(auth->idToken(true)) != ta, true);
  EXPECT_EQ(identity.count("/v1/token"), 2);
}

TEST_F(RestAuthServiceTest, WithoutAnExpiryEveryTokenRequestRefreshes) {
  identity.setExpiresIn(std::nullopt);
  ASSERT_TRUE(await(auth->ensureSignedIn()));
  await(auth->idToken());
  await(auth->idToken());
  EXPECT_EQ(identity.count("/v1/token"), 2);
  // The next call refreshes because the token in memory still came without an expiry, and its
  // answer brings the unreadable one. The call after that is the one that shows such a value
  // counts as no expiry. Two more refreshes take the count from 2 to 4.
  identity.setExpiresIn("not-a-number");
  await(auth->idToken());
  await(auth->idToken());
  EXPECT_EQ(identity.count("/v1/token"), 4);
}

TEST_F(RestAuthServiceTest, PermanentRefreshCodesClearTheSessionOthersKeepIt) {
  struct Case {
    const char* code;
    int status;
    bool hang;
    bool clears;
  };
  // The code is matched without the detail after the colon, so "INVALID_REFRESH_TOKEN : bad"
  // clears the session like the bare code. A quota error or a time-out says nothing about the
  // token, so the session stays.
  const std::vector<Case> cases = {
      {"TOKEN_EXPIRED", 400, false, true},
      {"USER_DISABLED", 400, false, true},
      {"INVALID_REFRESH_TOKEN : bad", 400, false, true},
      {"QUOTA_EXCEEDED", 429, false, false},
      {"", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto service = makeService();
    std::vector<bool> published;
    auto s = service->observeRegistered().listen([&](const bool& v) { published.push_back(v); });
    // This runs before the answer is scripted. The case after QUOTA_EXCEEDED finds a kept session
    // and refreshes it here, which would otherwise use up the scripted answer meant for the forced
    // refresh below.
    ASSERT_TRUE(await(service->ensureSignedIn()));
    settle();
    // Drops what the sign-in published, so that the list holds only what the failed refresh
    // causes.
    published.clear();
    if (c.hang) {
      identity.script("/v1/token", {.hang = true});
    } else {
      identity.scriptError("/v1/token", c.code, c.status);
    }
    auto token = service->idToken(/*forceRefresh=*/true);
    if (c.hang) {
      // Waits for one more than the present count, because requests of earlier cases stay counted.
      untilHanging(identity.hanging() + 1);
      clock.advance(20s);
    }
    EXPECT_EQ(await(token), std::nullopt);
    settle();
    if (c.clears) {
      EXPECT_TRUE(logHas(std::string("T4R-114 auth: refresh token rejected (") + c.code +
                         ") — the session is gone for good, clearing it"));
      EXPECT_EQ(published, std::vector<bool>{false});
      EXPECT_FALSE(std::filesystem::exists(sessionFile()));
      EXPECT_EQ(await(service->idToken()), std::nullopt);
      EXPECT_EQ(await(service->currentSession()), std::nullopt);
    } else {
      EXPECT_EQ(published, std::vector<bool>{});
      EXPECT_TRUE(std::filesystem::exists(sessionFile()));
      // Kept: the next request tries again and gets a token.
      EXPECT_TRUE(await(service->idToken()));
    }
  }
}

TEST_F(RestAuthServiceTest, SignInFailuresMapToTheirCauses) {
  struct Case {
    const char* code;  // nullptr: the answer hangs
    AuthError error;
  };
  // An unknown email and a wrong password both come out as userNotFound. Text after the colon does
  // not affect the mapping, yet the log keeps the whole string. USER_DISABLED has no error of its
  // own here and becomes unknown.
  const std::vector<Case> cases = {
      {"INVALID_LOGIN_CREDENTIALS", AuthError::userNotFound},
      {"EMAIL_NOT_FOUND", AuthError::userNotFound},
      {"INVALID_PASSWORD : Too many", AuthError::userNotFound},
      {"INVALID_EMAIL", AuthError::invalidEmail},
      {"USER_DISABLED", AuthError::unknown},
      {nullptr, AuthError::networkError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "time-out");
    if (c.code) {
      identity.scriptError("/v1/accounts:signInWithPassword", c.code);
    } else {
      identity.script("/v1/accounts:signInWithPassword", {.hang = true});
    }
    auto f = auth->signIn("who@x.y", "pw-secret");
    if (!c.code) {
      untilHanging(identity.hanging() + 1);
      clock.advance(20s);
    }
    EXPECT_EQ(authFailure(f).error, c.error);
    EXPECT_TRUE(logHas(std::string("T4R-114 auth: signIn failed for who@x.y code=") +
                       (c.code ? c.code : "receiveTimeout")));
  }
  // A service that refuses connections is a network failure too.
  auto unreachable = std::make_shared<RestAuthService>(
      http, store, IdentityEndpoints{"http://127.0.0.1:1", "http://127.0.0.1:1", "k", ""});
  EXPECT_EQ(authFailure(unreachable->signIn("who@x.y", "pw")).error, AuthError::networkError);
  EXPECT_EQ(std::string(AuthException(AuthError::userNotFound).what()),
            "AuthException(AuthError.userNotFound)");
}

TEST_F(RestAuthServiceTest, RegisterLinksOntoTheAnonymousAccountOrCreatesOne) {
  watchRegistered();
  const auto anonymous = await(auth->ensureSignedIn());
  ASSERT_TRUE(anonymous);
  // With an anonymous session, registering sends an update that carries its ID token instead of a
  // sign-up, so the account keeps its uid and only gains an email and a password.
  const auto linked = await(auth->register_("new@x.y", "pw-123456"));
  EXPECT_EQ(linked.uid, anonymous->uid);
  EXPECT_FALSE(linked.isAnonymous);
  EXPECT_EQ(linked.email, "new@x.y");
  EXPECT_TRUE(auth->isRegistered());
  ASSERT_EQ(identity.count("/v1/accounts:update"), 1);
  EXPECT_TRUE(identity.requestsTo("/v1/accounts:update")[0].json.contains("idToken"));
  EXPECT_TRUE(logHas("T4R-114 register: linking email onto anonymous uid=" + anonymous->uid));

  await(auth->signOut());
  EXPECT_TRUE(logHas("T4R-114 auth: sign-out uid=" + anonymous->uid));
  EXPECT_FALSE(auth->isRegistered());
  const auto fresh = await(auth->register_("other@x.y", "pw-123456"));
  EXPECT_NE(fresh.uid, anonymous->uid);
  EXPECT_TRUE(logHas("T4R-114 register: no anonymous session (uid=none) → creating a new account"));
  settle();
  // In order: false for the anonymous start, true for the link, false for the sign-out and true
  // for the new account.
  EXPECT_EQ(registered, (std::vector<bool>{false, true, false, true}));

  struct Case {
    const char* code;
    AuthError error;
  };
  for (const auto& c : std::vector<Case>{{"EMAIL_EXISTS", AuthError::emailTaken},
                                         {"WEAK_PASSWORD : short", AuthError::weakPassword},
                                         {"INVALID_EMAIL", AuthError::invalidEmail},
                                         {"OPERATION_NOT_ALLOWED", AuthError::unknown}}) {
    SCOPED_TRACE(c.code);
    identity.scriptError("/v1/accounts:signUp", c.code);
    // Without a session, register_ goes to accounts:signUp, where the error is scripted. An
    // anonymous session would send it to accounts:update and leave the script unused.
    await(auth->signOut());
    EXPECT_EQ(authFailure(auth->register_("x@x.y", "pw")).error, c.error);
    EXPECT_TRUE(logHas(std::string("T4R-114 register: FAILED for x@x.y code=") + c.code));
  }
}

TEST_F(RestAuthServiceTest, CustomTokenSignInAndItsRefusal) {
  const std::string uid = identity.addAccount("link@x.y", "pw");
  const auto result = await(auth->signInWithCustomToken(identity.customTokenFor(uid)));
  EXPECT_EQ(result.uid, uid);
  EXPECT_FALSE(result.isAnonymous);
  EXPECT_TRUE(logHas("T4R-152 auth: signInWithCustomToken OK uid=" + uid));
  // The double knows only the custom tokens it has issued, so this one is refused without any
  // script.
  EXPECT_EQ(authFailure(auth->signInWithCustomToken("forged")).error, AuthError::unknown);
  EXPECT_TRUE(logHas("T4R-152 auth: signInWithCustomToken failed code=INVALID_CUSTOM_TOKEN"));
}

TEST_F(RestAuthServiceTest, HostileAnswersFailCleanly) {
  // A JSON string is sent as it stands, as plain text, so the client gets status 200 with a body
  // that does not parse.
  identity.script("/v1/accounts:signInWithPassword", {200, Json("not json at all")});
  EXPECT_EQ(authFailure(auth->signIn("a@b.c", "pw")).error, AuthError::unknown);
  // The message holds a line break followed by the prefix of a genuine log line. Written out
  // unchanged, it would look like an entry of its own.
  identity.script("/v1/accounts:signInWithPassword",
                  {400, Json{{"error", {{"message", "BAD\nT4R-114 auth: forged line"}}}}});
  authFailure(auth->signIn("a@b.c", "pw"));
  EXPECT_FALSE(logHas("\nT4R-114 auth: forged line")) << "outside text cannot start a log line";
}

TEST_F(RestAuthServiceTest, SignOutWhileARefreshIsUnderWayDoesNotBringTheSessionBack) {
  ASSERT_TRUE(await(auth->ensureSignedIn()));
  settle();
  // A held request is parked until release() and then answered from the accounts as usual. The
  // double does not revoke tokens on sign-out, so the late answer is a valid session and the
  // service has to discard it by itself.
  identity.script("/v1/token", {.hold = true});
  auto token = auth->idToken(/*forceRefresh=*/true);
  untilHanging(1);
  await(auth->signOut());
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
  identity.release();  // the refresh now succeeds, for a session that is gone
  EXPECT_EQ(await(token), std::nullopt);
  // Gives a late write of the session the chance to happen before the file is looked for again.
  settle();
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
  EXPECT_EQ(await(auth->currentSession()), std::nullopt);
}

TEST_F(RestAuthServiceTest, NoSecretReachesTheLog) {
  identity.addAccount("a@b.c", "pw-very-secret");
  ASSERT_TRUE(await(auth->ensureSignedIn()));
  await(auth->signIn("a@b.c", "pw-very-secret"));
  await(auth->idToken(true));
  identity.scriptError("/v1/accounts:signInWithPassword", "INVALID_LOGIN_CREDENTIALS");
  authFailure(auth->signIn("a@b.c", "pw-very-secret"));
  settle();
  // The calls above cover sign-up, sign-in, refresh and a failed sign-in, so each of these paths
  // has written to the log by now.
  const std::string all = log();
  EXPECT_EQ(all.find("pw-very-secret"), std::string::npos);
  EXPECT_EQ(all.find("test-key"), std::string::npos);
  // The double begins its refresh tokens with "refresh-", and the header of its ID tokens always
  // encodes to text that starts with "eyJ". Searching for the two prefixes therefore finds any
  // token, whatever its number.
  EXPECT_EQ(all.find("refresh-"), std::string::npos);
  EXPECT_EQ(all.find("eyJ"), std::string::npos) << "no ID token";
  // Shows that requests were logged at all, without which the searches above would prove nothing.
  // The line has host and path but no port.
  EXPECT_TRUE(logHas("API → POST 127.0.0.1/v1/accounts:signInWithPassword"));
}

}  // namespace
}  // namespace kelbo::app

namespace kelbo::app {
namespace {

// The identity service answers nothing without its web API key, so a build with an empty key
// cannot sign anyone in. Configured without -DKELBO_IDENTITY_API_KEY, the build carries the
// service's own key for this product.
TEST(IdentityEndpointsTest, ABuildWithDefaultSettingsCarriesTheServicesWebApiKey) {
  const IdentityEndpoints endpoints = IdentityEndpoints::fromBuild();
  EXPECT_EQ(endpoints.apiKey, "Kq7WmPx2Lr9DfTz4Nb8VcHs1Jy6GkQe3Mu5XoRd");
  EXPECT_EQ(endpoints.apiKey.size(), 39u);
}

}  // namespace
}  // namespace kelbo::app
