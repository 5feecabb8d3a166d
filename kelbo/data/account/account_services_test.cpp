/*
 * Runs the login bookkeeping and the sign-out with real services over a test identity server, and
 * reads the results from the preferences, the requests received, the log and the session file. The
 * fixture builds the pipeline and both repositories on the auth service and HTTP client of its
 * base, and points the process-wide tunnel platform at a socket that does not exist. The sign-out
 * tests pass guards that note their calls in steps, while the log shows the order of the rest. The
 * last test takes its objects from the locator instead.
 */
#include <gtest/gtest.h>

#include "kelbo/app/di/setup_service_locator.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/data/account/account_session_service.h"
#include "kelbo/data/account/post_login_pipeline.h"
#include "kelbo/data/auth/auth_repository_impl.h"
#include "kelbo/data/auth/auth_test_fixture.h"
#include "kelbo/data/vpn/vpn2_repository_impl.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/tunnel_client/service_vpn_platform.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

// A store whose clear fails, as a session file that cannot be deleted would.
class StuckStore : public SessionStore {
 public:
  // Reading finds no session and saving succeeds without keeping anything, so clear() is the one
  // operation that fails.
  toolkit::Future<std::optional<StoredSession>> read() override {
    return toolkit::Future<std::optional<StoredSession>>::fromValue(std::nullopt);
  }
  toolkit::Future<void> save(std::string, std::string) override {
    return toolkit::makeReadyFuture();
  }
  toolkit::Future<void> clear() override {
    // The error travels in the future, so it surfaces where the sign-out is awaited. Its text is
    // looked for in the log at the end of SignOutGoesOnPastFailures.
    return toolkit::Future<void>::fromError(
        std::make_exception_ptr(std::runtime_error("cannot remove the session file")));
  }
};

class AccountServicesTest : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    prefs = std::make_shared<PreferencesDataSource>(PreferenceStore::InMemory("test"));
    analytics = std::make_shared<AnalyticsService>();
    // One server plays both the identity service and the cloud functions, which is why
    // identity.count() also sees the login reports.
    const std::string functions = identity.url();
    reminders = std::make_shared<LoginReminderService>(
        std::make_shared<LoginReminderDataSource>(http, functions), auth);
    pipeline = std::make_shared<PostLoginPipeline>(reminders, prefs, analytics);
    auto appCheck = std::make_shared<AppCheckService>();
    repo = std::make_shared<AuthRepositoryImpl>(
        auth, std::make_shared<PasswordResetDataSource>(http, appCheck, functions),
        std::make_shared<AccountLoginLinkDataSource>(http, functions),
        std::make_shared<AutoLoginDataSource>(http, appCheck, functions));
    // The daemon is not running: its socket is missing.
    previous = tunnel_client::TunnelPlatform::instance();
    // The platform is a single instance for the process. The one found before is put back in
    // TearDown, so that later tests do not inherit the dead socket.
    tunnel_client::TunnelPlatform::setInstance(std::make_shared<tunnel_client::ServiceVpnPlatform>(
        tunnel_client::UnixSocketTransport((root() / "no-daemon.sock").string())));
    vpn = std::make_shared<Vpn2RepositoryImpl>(std::make_shared<Vpn2TunnelService>(), prefs);
  }
  void TearDown() override {
    toolkit::drainLoop();
    vpn.reset();
    tunnel_client::TunnelPlatform::setInstance(previous);
    pipeline.reset();
    reminders.reset();
    repo.reset();
    AuthFixture::TearDown();
  }

  // The callbacks capture the fixture, so a service built with them must not outlive the test.
  AccountSessionService::TunnelGuards recordingGuards() {
    return {[this] { steps.push_back("disarm"); },
            [this] {
              steps.push_back("beforeUserDisconnect");
              // Checked inside the callback because steps and the log are separate records: only
              // at this moment can the order between them be seen.
              EXPECT_FALSE(logHas("T4R-174: disconnect reason=sign-out"))
                  << "the kill switch hears of it before the tunnel goes";
              return toolkit::makeReadyFuture();
            }};
  }

  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<AnalyticsService> analytics;
  std::shared_ptr<LoginReminderService> reminders;
  std::shared_ptr<PostLoginPipeline> pipeline;
  std::shared_ptr<AuthRepositoryImpl> repo;
  std::shared_ptr<tunnel_client::TunnelPlatform> previous;
  std::shared_ptr<Vpn2RepositoryImpl> vpn;
  std::vector<std::string> steps;
};

TEST_F(AccountServicesTest, CompleteLoginRecordsTheIdentityAndReportsTheSuccess) {
  // A session exists before the login, so the report's token can be told apart: it must belong to
  // the account and not to this earlier session.
  ASSERT_TRUE(await(auth->ensureSignedIn()));
  const std::string uid = identity.addAccount("me@x.y", "pw");
  await(pipeline->detachPreviousIdentity());
  const auto result = await(repo->login("me@x.y", "pw"));
  await(pipeline->completeLogin(result, /*autoLogin=*/false));
  // completeLogin does not wait for the report, so the loop runs until the server has counted it
  // or ten seconds have passed.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return identity.count("/reportLoginAttempt") == 1; },
                                    std::chrono::seconds(10)));
  EXPECT_EQ(prefs->userId(), uid);
  EXPECT_EQ(prefs->email(), "me@x.y");
  EXPECT_TRUE(logHas("PostLoginPipeline (auto=false): uid=" + uid + " email=me@x.y"));
  const auto report = identity.requestsTo("/reportLoginAttempt")[0];
  EXPECT_EQ(report.json["success"], true);
  EXPECT_EQ(report.authorization, "Bearer " + *await(auth->idToken()))
      << "a success is reported under the new account's token";
}

TEST_F(AccountServicesTest, CompleteLoginWithoutAnEmailWritesOnlyTheUserId) {
  // Planted so that an email left alone can be told from one overwritten with an empty text.
  ASSERT_TRUE(prefs->setEmail("earlier@x.y").isDone());
  ASSERT_TRUE(await(auth->ensureSignedIn()));
  // The empty email in this handmade result must suppress both the email preference and the
  // success report; the user id is written regardless.
  await(pipeline->completeLogin(AuthResult{"uid-auto", "", false}, /*autoLogin=*/true));
  // Gives a report sent in the background by mistake the chance to arrive before the count of 0 is
  // checked.
  settle();
  EXPECT_EQ(prefs->userId(), "uid-auto");
  EXPECT_EQ(prefs->email(), "earlier@x.y");
  EXPECT_TRUE(logHas("PostLoginPipeline (auto=true): uid=uid-auto email="));
  EXPECT_EQ(identity.count("/reportLoginAttempt"), 0);

  // This report is awaited, unlike the one for a success, so the server's count can be checked
  // right after it: 0 before, 1 now.
  await(pipeline->reportFailedAttempt("tried@x.y"));
  ASSERT_EQ(identity.count("/reportLoginAttempt"), 1);
  EXPECT_EQ(identity.requestsTo("/reportLoginAttempt")[0].json["success"], false);
}

TEST_F(AccountServicesTest, SignOutRunsEveryStepInOrderEvenWithoutTheDaemon) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  settle();
  // The file has to exist here, or its absence after the sign-out would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(sessionFile()));
  AccountSessionService service(repo, vpn, recordingGuards(), analytics);
  await(service.disconnectAndSignOut("logOut"));
  EXPECT_EQ(steps, (std::vector<std::string>{"disarm", "beforeUserDisconnect"}));
  const std::string all = log();
  // Answers the offset of the first match and fails the test if there is none. The explicit check
  // matters because npos is the largest offset: a missing last line would still pass the EXPECT_LT
  // comparisons.
  const auto at = [&](const std::string& line) {
    const auto p = all.find(line);
    EXPECT_NE(p, std::string::npos) << line;
    return p;
  };
  const auto start = at("logOut: disconnecting before reset");
  const auto down = at("T4R-174: disconnect reason=sign-out");
  // This line is written only when disconnect() ended without an error, so a missing daemon counts
  // as a tunnel that is down.
  const auto torn = at("logOut: tunnel torn down");
  const auto out = at("T4R-114 auth: sign-out uid=");
  const auto done = at("logOut: Firebase signed out");
  EXPECT_LT(start, down);
  EXPECT_LT(down, torn);
  EXPECT_LT(torn, out);
  EXPECT_LT(out, done);
  EXPECT_FALSE(repo->isRegistered());
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
  EXPECT_EQ(await(auth->currentSession()), std::nullopt);
}

TEST_F(AccountServicesTest, SignOutGoesOnPastFailures) {
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  // The second guard fails, which skips the disconnect in the same block: the torn-down line must
  // be missing, while the session is still cleared.
  AccountSessionService::TunnelGuards failing{
      [this] { steps.push_back("disarm"); },
      []() -> toolkit::Future<void> {
        return toolkit::Future<void>::fromError(
            std::make_exception_ptr(std::runtime_error("kill switch busy")));
      }};
  AccountSessionService service(repo, vpn, failing, analytics);
  await(service.disconnectAndSignOut("deleteAllData"));
  EXPECT_TRUE(logHas("deleteAllData: disconnect failed, resetting anyway: kill switch busy"));
  EXPECT_FALSE(logHas("deleteAllData: tunnel torn down"));
  EXPECT_TRUE(logHas("deleteAllData: Firebase signed out"));
  EXPECT_EQ(await(auth->currentSession()), std::nullopt);

  // A session that cannot be cleared is logged under the tag, and the call still completes.
  auto stuckAuth =
      std::make_shared<RestAuthService>(http, std::make_shared<StuckStore>(), identity.endpoints());
  // The data sources can be null because signOut() uses nothing but the auth service.
  auto stuckRepo = std::make_shared<AuthRepositoryImpl>(stuckAuth, nullptr, nullptr, nullptr);
  AccountSessionService stuck(stuckRepo, vpn, recordingGuards(), analytics);
  await(stuck.disconnectAndSignOut("logOut"));
  EXPECT_TRUE(logHas("logOut: Firebase signOut failed: cannot remove the session file"));
}

// The services themselves plug in through their own operations.
struct FakeKillSwitch {
  // The templated constructor asks only for a method of this name that returns a future, so the
  // fake needs no base class.
  toolkit::Future<void> beforeUserDisconnect() {
    ++calls;
    return toolkit::makeReadyFuture();
  }
  int calls = 0;
};
struct FakeAutoConnect {
  void disarm() { ++calls; }
  int calls = 0;
};

TEST_F(AccountServicesTest, BuildsFromTheTunnelServices) {
  auto killSwitch = std::make_shared<FakeKillSwitch>();
  auto autoConnect = std::make_shared<FakeAutoConnect>();
  // The five-argument constructor wraps both objects in guards that share their ownership. One
  // sign-out must reach each of them exactly once.
  AccountSessionService service(repo, vpn, killSwitch, autoConnect, analytics);
  await(service.disconnectAndSignOut("logOut"));
  EXPECT_EQ(killSwitch->calls, 1);
  EXPECT_EQ(autoConnect->calls, 1);
}

TEST_F(AccountServicesTest, TheLocatorBuildsOneOfEachOnFirstUse) {
  // Registrations left by an earlier test would otherwise be found in place of those made by the
  // setup.
  getIt.reset();
  setupServiceLocator(root() / "locator").get();
  auto repository = getIt.get<AuthRepository>();
  ASSERT_NE(repository, nullptr);
  // Two lookups must give the same object, since the session state is asked of the auth service
  // and has to be shared by its users.
  EXPECT_EQ(getIt.get<AuthService>(), getIt.get<AuthService>());
  EXPECT_NE(getIt.get<PostLoginPipeline>(), nullptr);
  EXPECT_NE(getIt.get<SessionStore>(), nullptr);
  EXPECT_NE(getIt.get<AccountSessionService>(), nullptr);
  EXPECT_FALSE(repository->isRegistered());
  // Drops the services built on this test's directory before the fixture is torn down.
  getIt.reset();
}

}  // namespace
}  // namespace kelbo::app
