/*
 * Checks the settings cubit by calling its actions and comparing the states it emits, the log
 * lines it writes and what is left on disk. Each test sets up its preferences and account, calls
 * make() to build the cubit and start recording states, runs an action and then flushes the loop,
 * because states reach the listener only when the loop runs. Where a test needs an action caught
 * halfway, it holds a server reply, a disconnect or a log refresh and releases it later. The
 * tunnel platform and the link opener are process-wide, so SetUp replaces them and TearDown puts
 * the old ones back.
 */
#include "kelbo/presentation/settings/settings_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/core/config/config.h"
#include "kelbo/core/links/links_test_fixture.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/data/account/account_session_service.h"
#include "kelbo/data/auth/auth_repository_impl.h"
#include "kelbo/data/auth/auth_test_fixture.h"
#include "kelbo/data/vpn/vpn2_repository_impl.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/tunnel_client/service_vpn_platform.h"

namespace kelbo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Signal = SettingsSignal;

// The settings holder over the real account stack against the identity double on loopback,
// the real preference file in a throwaway data directory, the real link and share services
// with a recording opener and process runner, and no daemon behind the tunnel socket.
class SettingsCubitTest : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    // The deletion tests look here for what is left, so the preferences must live in the same
    // folder that the wiper clears.
    appDir = root() / "data/com.kelbo.app";
    prefs = std::make_shared<PreferencesDataSource>(PreferenceStore::Open(appDir));
    const std::string functions = identity.url();
    auto appCheck = std::make_shared<AppCheckService>();
    repo = std::make_shared<AuthRepositoryImpl>(
        auth, std::make_shared<PasswordResetDataSource>(http, appCheck, functions),
        std::make_shared<AccountLoginLinkDataSource>(http, functions),
        std::make_shared<AutoLoginDataSource>(http, appCheck, functions));
    previousPlatform = tunnel_client::TunnelPlatform::instance();
    // Nothing listens on this socket path, so the tunnel code runs for real but finds no service
    // to talk to.
    tunnel_client::TunnelPlatform::setInstance(std::make_shared<tunnel_client::ServiceVpnPlatform>(
        tunnel_client::UnixSocketTransport((root() / "no-daemon.sock").string())));
    vpn = std::make_shared<Vpn2RepositoryImpl>(std::make_shared<Vpn2TunnelService>(), prefs);
    // The guards only record that they were called. The second one also waits on holdDisconnect
    // when a test has filled it, which parks a sign-out in the middle.
    session = std::make_shared<AccountSessionService>(
        repo, vpn,
        AccountSessionService::TunnelGuards{[this] { guardCalls.push_back("disarm"); },
                                            [this] {
                                              guardCalls.push_back("beforeUserDisconnect");
                                              return holdDisconnect ? holdDisconnect->future()
                                                                    : toolkit::makeReadyFuture();
                                            }},
        std::make_shared<AnalyticsService>());
    opener = std::make_shared<testing::RecordingOpener>();
    previousOpener = UrlOpener::setInstance(opener);
    // Stands in for starting a process: it keeps the arguments and reports exit code 0 with no
    // output.
    share = std::make_shared<ShareService>([this](std::vector<std::string> argv) {
      processes.push_back(argv);
      return toolkit::Future<toolkit::ProcessResult>::fromValue({0, ""});
    });
    urls = std::make_shared<UrlLauncherService>();
  }

  // Takes things down from the outside in: the cubit is closed first, the loop then runs what is
  // still queued, and only after that do the services under it go. The base fixture comes last
  // because the account objects use what it set up.
  void TearDown() override {
    if (cubit) toolkit::testing::await(cubit->close());
    subscription.cancel();
    cubit.reset();
    toolkit::drainLoop();
    // Removes the locale cubit that one of the tests registers, so the next test starts without
    // it.
    getIt.reset();
    session.reset();
    vpn.reset();
    tunnel_client::TunnelPlatform::setInstance(previousPlatform);
    UrlOpener::setInstance(previousOpener);
    repo.reset();
    AuthFixture::TearDown();
  }

  // Listens before onInit, so no state caused by the registration watch is missed. The starting
  // state is not recorded, as it is never emitted. The returned reference stays valid while the
  // fixture's own pointer is held.
  SettingsCubit& make() {
    cubit = std::make_shared<SettingsCubit>(prefs, share, urls, repo, session);
    subscription = cubit->stream().listen([this](const SettingsState& s) { states.push_back(s); });
    cubit->onInit();
    return *cubit;
  }

  // Lets the state stream deliver.
  void flush() { toolkit::drainLoop(); }

  // Signs in anonymously first and then registers. Called before make(), it gives a cubit that
  // starts as registered; called after it, the watch emits one more state.
  std::string registerAccount() {
    EXPECT_TRUE(await(repo->ensureSignedIn()));
    await(repo->register_("me@x.y", "secret-pw"));
    settle();
    return "me@x.y";
  }

  // The signals the listener saw, in order, with none for a state without one.
  std::vector<std::optional<Signal>> signalsSeen() const {
    std::vector<std::optional<Signal>> out;
    for (const auto& s : states) out.push_back(s.signal);
    return out;
  }

  // Where the only state carrying `signal` is; states.size() when none does.
  std::size_t signalAt(Signal signal) const {
    // The size serves as "not found". For the states none, loggedOut, none the result is 1; a
    // second hit would find the value already changed and fail the check below.
    std::size_t found = states.size();
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i].signal != signal) continue;
      EXPECT_EQ(found, states.size()) << "seen twice";
      found = i;
    }
    return found;
  }

  fs::path appDir;
  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<AuthRepositoryImpl> repo;
  std::shared_ptr<tunnel_client::TunnelPlatform> previousPlatform;
  std::shared_ptr<Vpn2RepositoryImpl> vpn;
  std::shared_ptr<AccountSessionService> session;
  // The names of the guards in the order they ran; two entries mean that a sign-out has reached
  // the disconnect step.
  std::vector<std::string> guardCalls;
  // Empty lets the disconnect go straight on; filled, it holds the sign-out until the test
  // completes it.
  std::optional<toolkit::Completer<void>> holdDisconnect;
  std::shared_ptr<testing::RecordingOpener> opener;
  std::shared_ptr<UrlOpener> previousOpener;
  std::vector<std::vector<std::string>> processes;
  std::shared_ptr<ShareService> share;
  std::shared_ptr<UrlLauncherService> urls;
  std::shared_ptr<SettingsCubit> cubit;
  toolkit::StreamSubscription subscription;
  std::vector<SettingsState> states;
};

TEST(SettingsStateTest, CopyWithKeepsSetsOrClearsTheSignal) {
  const SettingsState none;
  const SettingsState out = none.copyWith({.signal = Signal::loggedOut});
  EXPECT_EQ(out.signal, Signal::loggedOut);
  EXPECT_EQ(out.copyWith({.deleting = true}).signal, Signal::loggedOut) << "kept when not given";
  EXPECT_TRUE(out.copyWith({.deleting = true}).deleting);
  // Clearing wins when both a signal and clearSignal are given.
  EXPECT_EQ(none.copyWith({.signal = Signal::loggedOut, .clearSignal = true}).signal, std::nullopt);
  EXPECT_EQ(out.copyWith({.clearSignal = true}).signal, std::nullopt);
  EXPECT_EQ(toString(Signal::loggedOut), "SettingsSignal.loggedOut");
  EXPECT_EQ(toString(Signal::dataDeleted), "SettingsSignal.dataDeleted");
}

TEST_F(SettingsCubitTest, StartsFromThePreferenceAndFollowsTheRegistrationUntilClosed) {
  // Written before make(), because the cubit reads the preference only once, when it is built.
  await(prefs->setAutoConnectWifi(true));
  SettingsCubit& c = make();
  EXPECT_TRUE(c.state().autoConnectWifi);
  EXPECT_FALSE(c.state().isRegistered);

  // The anonymous sign-in announces "not registered" again: nothing changes.
  ASSERT_TRUE(await(repo->ensureSignedIn()));
  // Without running the loop the list would be empty whatever the cubit did, and the next check
  // would prove nothing.
  flush();
  EXPECT_TRUE(states.empty());
  EXPECT_FALSE(logHas("Settings: isRegistered"));

  await(repo->register_("me@x.y", "secret-pw"));
  flush();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states.back().isRegistered);
  EXPECT_EQ(logCount("Settings: isRegistered → true (account rows updated)"), 1);

  await(c.close());
  // A real change from registered to not registered, sent after the close, so the unchanged state
  // shows that the watch has stopped.
  await(repo->signOut());
  flush();
  EXPECT_TRUE(c.state().isRegistered) << "a value after close changes nothing";
  EXPECT_FALSE(logHas("Settings: isRegistered → false"));
}

TEST_F(SettingsCubitTest, AutoConnectShowsTheNewValueAtOnceAndStoresIt) {
  SettingsCubit& c = make();
  c.toggleAutoConnect(true);
  // Checked before the loop runs, which shows that the state does not wait for the write.
  EXPECT_TRUE(c.state().autoConnectWifi);
  flush();
  EXPECT_TRUE(prefs->autoConnectWifi());
  // A second data source opened on the same folder reads the file itself, not the value the first
  // one holds in memory.
  EXPECT_TRUE(PreferencesDataSource(PreferenceStore::Open(appDir)).autoConnectWifi())
      << "on disk for the auto-connect service of the next run";
  c.toggleAutoConnect(false);
  EXPECT_FALSE(c.state().autoConnectWifi);
}

TEST_F(SettingsCubitTest, ManageAccountOpensTheAccountPageSignedInWhenATokenCanBeMinted) {
  getIt.registerSingleton<AppLocaleCubit>(std::make_shared<AppLocaleCubit>());
  // Gives the website language a known value other than English, so the address shows that the
  // choice is used.
  getIt.get<AppLocaleCubit>()->restoreSaved("de");
  const std::string page = Config::manageAccountUrl("de");

  // No session yet: no token, the bare page.
  SettingsCubit& c = make();
  await(c.manageAccount());
  ASSERT_EQ(opener->calls.size(), 1u);
  EXPECT_EQ(opener->calls[0].url, page);
  EXPECT_EQ(opener->calls[0].mode, UrlLaunchMode::inAppBrowserView);
  EXPECT_TRUE(logHas("ManageAccount: opening " + page + " without an auto-login token"));
  EXPECT_FALSE(c.state().manageAccountLoading);

  // Registered only now, so the first request ran without a session and this one has an account to
  // mint a token for.
  registerAccount();
  await(c.manageAccount());
  flush();
  ASSERT_EQ(opener->calls.size(), 2u);
  const std::string& url = opener->calls[1].url;
  // rfind with position 0 matches only at the very start, so this is a test for a prefix.
  ASSERT_EQ(url.rfind(page + "?loginToken=login-", 0), 0u) << url;
  const std::string token = url.substr(url.find('=') + 1);
  EXPECT_TRUE(logHas("ManageAccount: opening " + page + " with an auto-login token"));
  EXPECT_FALSE(logHas(token)) << "the token never reaches the log";
  // Loading went on and off around each mint.
  std::vector<bool> loading;
  for (const auto& s : states) loading.push_back(s.manageAccountLoading);
  // The first request gives true and false, the registration adds a state with false, and the
  // second request gives true and false again.
  EXPECT_EQ(loading, (std::vector<bool>{true, false, false, true, false}));
}

TEST_F(SettingsCubitTest, ASecondAccountRequestWaitsForNothingAndClosingStopsTheFirst) {
  registerAccount();
  SettingsCubit& c = make();
  // The server keeps this reply back, which leaves the first request waiting for its token.
  identity.script("/mintAccountLoginToken", {.hold = true});
  auto first = c.manageAccount();
  EXPECT_TRUE(c.state().manageAccountLoading);
  // Waits until the request has really reached the server, so that the close below falls in the
  // middle of it.
  untilHanging(1);
  auto second = c.manageAccount();
  EXPECT_TRUE(second.isDone()) << "ignored while the first is being prepared";
  // Closing while the first request is suspended makes it stop at its check after the token
  // arrives.
  await(c.close());
  identity.release();
  await(first);
  flush();
  EXPECT_EQ(identity.count("/mintAccountLoginToken"), 1);
  EXPECT_TRUE(opener->calls.empty()) << "nothing opens after the screen has gone";
  // The flag is left raised, since lowering it would mean emitting from a closed cubit.
  EXPECT_TRUE(c.state().manageAccountLoading);
  EXPECT_FALSE(logHas("ManageAccount: opening"));
}

TEST_F(SettingsCubitTest, WebsitePagesAndTheSupportMailOpenWhereTheyBelong) {
  SettingsCubit& c = make();
  struct Case {
    std::function<toolkit::Future<void>()> action;
    std::string url;
    UrlLaunchMode mode;
  };
  // No language is chosen in this test, and the expected pages carry "en". The bare site and the
  // support mail leave for an external application, while the two legal pages open in the in-app
  // browser.
  const std::vector<Case> cases = {
      {[&] { return c.rateUs(); }, std::string(Config::websiteBase()),
       UrlLaunchMode::externalApplication},
      {[&] { return c.openPrivacy(); }, Config::privacyPolicyUrl("en"),
       UrlLaunchMode::inAppBrowserView},
      {[&] { return c.openTerms(); }, Config::termsOfUseUrl("en"), UrlLaunchMode::inAppBrowserView},
      {[&] { return c.emailSupport(); }, Config::supportMailto(),
       UrlLaunchMode::externalApplication},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    await(cases[i].action());
    // The count must grow by exactly one for each action, so one that opens nothing or opens twice
    // is caught at its own turn.
    ASSERT_EQ(opener->calls.size(), i + 1);
    EXPECT_EQ(opener->calls[i].url, cases[i].url);
    EXPECT_EQ(opener->calls[i].mode, cases[i].mode);
  }
  // Sharing text ends up at the same opener as a mail draft with the text as its body, so the
  // recorder sees it too.
  await(c.shareApp("Get Kelbo", ShareOrigin{1, 2, 3, 4}));
  ASSERT_EQ(opener->calls.size(), cases.size() + 1);
  EXPECT_EQ(opener->calls.back().url, mailtoWithBody("Get Kelbo"));
}

TEST_F(SettingsCubitTest, ShareLogsGathersTheLogsOnceAtATimeAndKeepsTheLog) {
  const fs::path tail = tempDir() / "vpn2-service.log";
  std::ofstream(tail) << "daemon tail\n";
  // Adds a second file to the share; the later checks for two files and for both names depend on
  // it.
  core::CrashLog::attachExtraLog(tail.string());
  toolkit::Completer<void> refreshed;
  // The refresh now waits for this completer, which keeps the first share unfinished for as long
  // as the test needs.
  core::CrashLog::addBeforeShare([&] { return refreshed.future(); });

  SettingsCubit& c = make();
  auto first = c.shareLogs(ShareOrigin{10, 20, 30, 40});
  EXPECT_TRUE(c.sharingLogs());
  // Can finish only because the second call returns at its guard; otherwise it would wait for the
  // same refresh and never end.
  await(c.shareLogs());
  EXPECT_EQ(logCount("T4R-176: Share Logs tapped again while the first is preparing"), 1);
  refreshed.complete();
  await(first);
  EXPECT_FALSE(c.sharingLogs());

  EXPECT_TRUE(logHas("T4R-176: Share Logs tapped (origin=true)"));
  EXPECT_TRUE(logHas("T4R-176: Share Logs files: kelbo_diag.log, vpn2-service.log"));
  EXPECT_TRUE(logHas("T4R-19: shareLogs sharing 2 file(s), diagnostic log is "));
  // The expected result is false even though the recorded process reported success, and the cubit
  // only logs it.
  EXPECT_TRUE(logHas("T4R-19: share sheet completed=false (log kept, never wiped)"));
  const fs::path folder = root() / "home/Kelbo-logs";
  ASSERT_EQ(processes.size(), 1u);
  // One process for the first share and none for the ignored tap: the files are gathered in a
  // folder and that folder is opened.
  EXPECT_EQ(processes[0], (std::vector<std::string>{"xdg-open", folder.string()}));
  EXPECT_TRUE(fs::exists(folder / "vpn2-service.log"));
  EXPECT_TRUE(fs::exists(logPath())) << "the log itself stays";

  // Once done, a new share is served again.
  await(c.shareLogs());
  EXPECT_TRUE(logHas("T4R-176: Share Logs tapped (origin=false)"));
  // The completer is already done, so the new share passes the refresh without a wait and starts a
  // second process.
  EXPECT_EQ(processes.size(), 2u);
}

TEST_F(SettingsCubitTest, ShareLogsWithoutALogYetSharesNothing) {
  core::CrashLog::resetForTesting();  // the log has no file yet
  SettingsCubit& c = make();
  await(c.shareLogs());
  EXPECT_TRUE(processes.empty());
  EXPECT_FALSE(c.sharingLogs());
  await(core::CrashLog::init());  // writes the lines held so far
  // The line break right after the colon proves that the list of names was empty.
  EXPECT_TRUE(logHas("T4R-176: Share Logs files: \n"));
  EXPECT_TRUE(logHas("shareLogs: diagnostic log not available yet"));
  EXPECT_FALSE(logHas("T4R-19: shareLogs sharing"));
}

TEST_F(SettingsCubitTest, LogOutSignsOutForgetsTheIdentityAndSignalsOnce) {
  // Registered before make(), so the cubit starts with the registered flag set, as the log line
  // checked below expects.
  registerAccount();
  await(prefs->setUserId("uid-1"));
  await(prefs->setEmail("me@x.y"));
  await(prefs->setPendingAutoLoginUserId("uid-2"));
  // A preference that is no part of the identity, here to show that log-out leaves it alone.
  await(prefs->setPrivacyAccepted());
  SettingsCubit& c = make();
  ASSERT_TRUE(c.state().isRegistered);

  auto first = c.logOut();
  EXPECT_TRUE(c.state().loggingOut);
  auto second = c.logOut();
  // Already done without running the loop: the second call left at the busy check.
  EXPECT_TRUE(second.isDone());
  await(first);
  flush();
  EXPECT_EQ(logCount("logOut: start (registered=true)"), 1);
  // Both the contents and the order count: the tunnel is disarmed before the disconnect begins.
  EXPECT_EQ(guardCalls, (std::vector<std::string>{"disarm", "beforeUserDisconnect"}));
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_EQ(prefs->userId(), std::nullopt);
  EXPECT_EQ(prefs->email(), std::nullopt);
  EXPECT_EQ(prefs->pendingAutoLoginUserId(), std::nullopt);
  EXPECT_TRUE(prefs->hasAcceptedPrivacy()) << "only the identity goes";
  const std::string all = log();
  // Compares positions in the log text, so each step must have been written before the next.
  EXPECT_LT(all.find("logOut: start"), all.find("logOut: Firebase signed out"));
  EXPECT_LT(all.find("logOut: Firebase signed out"),
            all.find("logOut: auth cleared → Splash (new anonymous user)"));

  // Busy, then the signal, then the signal cleared (the registration watch adds its own).
  const auto seen = signalsSeen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::optional(Signal::loggedOut)), 1);
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.front().loggingOut);
  const std::size_t at = signalAt(Signal::loggedOut);
  // Makes sure there is a state after the signal before it is read, and so that the signal was
  // found at all.
  ASSERT_LT(at + 1, states.size());
  EXPECT_EQ(states[at + 1].signal, std::nullopt) << "cleared in the very next state";
  EXPECT_TRUE(states.back().loggingOut) << "stays busy until the screen leaves";
}

TEST_F(SettingsCubitTest, DeleteAllDataLeavesOnlyTheLogsAndSignalsOnce) {
  registerAccount();
  ASSERT_TRUE(fs::exists(sessionFile()));
  await(prefs->setPrivacyAccepted());
  await(prefs->setOnboarded());
  await(prefs->setKillSwitchEnabled(true));
  await(prefs->setAppLocaleCode("de"));
  await(prefs->setSelectedServer(7));
  // A set-aside preference file that clearing the preferences does not touch; only the wiper can
  // remove it.
  std::ofstream(appDir / "preferences.json.corrupt-1") << "{";
  fs::create_directories(root() / "home/Documents");
  std::ofstream(root() / "home/Documents/mine.txt") << "mine";
  // A link inside the folder to a file outside it: the link has to go and its target has to stay.
  fs::create_symlink(root() / "home/Documents/mine.txt", appDir / "a-link");

  SettingsCubit& c = make();
  auto first = c.deleteAllData();
  EXPECT_TRUE(c.state().deleting);
  // The second call finishes at once because deleting is already raised.
  EXPECT_TRUE(c.deleteAllData().isDone());
  await(first);
  flush();

  EXPECT_EQ(logCount("deleteAllData: start (registered=true)"), 1);
  EXPECT_TRUE(logHas("deleteAllData: local data wiped → Splash"));
  EXPECT_FALSE(prefs->hasAcceptedPrivacy());
  EXPECT_FALSE(prefs->isOnboarded());
  EXPECT_FALSE(prefs->killSwitchEnabled());
  EXPECT_EQ(prefs->appLocaleCode(), std::nullopt);
  EXPECT_EQ(prefs->selectedServerId(), std::nullopt);
  EXPECT_FALSE(fs::exists(sessionFile()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(appDir)) left.push_back(e.path().filename());
  // The comparison is with the whole folder, so any other file left behind fails the test, not
  // just the ones made above.
  EXPECT_EQ(left, std::vector<std::string>{"kelbo_diag.log"});
  EXPECT_EQ(read(root() / "home/Documents/mine.txt"), "mine") << "links are never followed";
  const std::size_t at = signalAt(Signal::dataDeleted);
  ASSERT_LT(at + 1, states.size());
  EXPECT_EQ(states[at + 1].signal, std::nullopt);
}

TEST_F(SettingsCubitTest, DeleteAllDataReportsWhatItCouldNotRemoveAndCanBeRetried) {
  // The session folder is a link into the user's documents: never emptied through the link.
  const fs::path documents = root() / "home/Documents";
  fs::create_directories(documents);
  std::ofstream(documents / "mine.txt") << "mine";
  fs::create_directories(root() / "data");
  // Makes the session folder a link, which the wiper refuses to remove; this is the one failure
  // the test expects.
  fs::create_directory_symlink(documents, root() / "data/kelbo");
  await(prefs->setOnboarded());

  SettingsCubit& c = make();
  auto attempt = c.deleteAllData();
  // Runs the loop until the action is done without taking its result, so the error can be examined
  // step by step below.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return attempt.isDone(); }, 20s));
  ASSERT_TRUE(attempt.hasError());
  flush();
  try {
    attempt.get();
    // Reached only when get() does not throw.
    FAIL() << "a partial deletion is no success";
  } catch (const DeleteAllDataError& e) {
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].path, (root() / "data/kelbo").string());
  }
  EXPECT_FALSE(c.state().deleting) << "the row is usable again";
  // No state may carry a signal, or the screen would leave although data is still there.
  for (const auto& s : states) EXPECT_EQ(s.signal, std::nullopt);
  EXPECT_TRUE(logHas("deleteAllData: could not remove " + (root() / "data/kelbo").string() +
                     ": not a folder of its own (a link or a file); left as it is"));
  EXPECT_FALSE(logHas("deleteAllData: local data wiped"));
  EXPECT_EQ(read(documents / "mine.txt"), "mine");
  // The failed folder did not hold up the rest: the preferences were cleared in the same attempt.
  EXPECT_FALSE(prefs->isOnboarded()) << "what could be removed is gone";

  // Removes the link itself and not the folder it points to, which takes away the cause of the
  // failure.
  fs::remove(root() / "data/kelbo");
  await(c.deleteAllData());
  flush();
  EXPECT_TRUE(logHas("deleteAllData: local data wiped → Splash"));
  // An index below the size means that the signal was found; signalAt also fails if it came twice.
  EXPECT_LT(signalAt(Signal::dataDeleted), states.size());
}

TEST_F(SettingsCubitTest, APreferenceStoreThatCannotWriteFailsTheDeletionButNotTheLogOut) {
  // Replaced before make(), so the cubit gets a store that refuses writes while the rest of the
  // fixture keeps the one from SetUp.
  prefs = std::make_shared<PreferencesDataSource>(PreferenceStore::InMemory("read-only test"));
  SettingsCubit& c = make();
  auto attempt = c.deleteAllData();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return attempt.isDone(); }, 20s));
  try {
    attempt.get();
    FAIL() << "preferences left in place are no success";
  } catch (const DeleteAllDataError& e) {
    // Only the first entry is fixed, since the preferences are cleared before the wiper runs and
    // it may add failures of its own.
    ASSERT_FALSE(e.failures().empty());
    EXPECT_EQ(e.failures()[0].path, "preferences");
  }
  flush();
  EXPECT_FALSE(c.state().deleting);
  // Equal to the size means that the signal was never seen.
  EXPECT_EQ(signalAt(Signal::dataDeleted), states.size());
  EXPECT_TRUE(logHas("deleteAllData: could not remove preferences: "));

  // The session is gone either way; a stale stored identity is logged, not a reason to stay.
  await(c.logOut());
  flush();
  EXPECT_TRUE(logHas("logOut: stored identity not cleared: "));
  // The same store that made the deletion fail does not stop the log-out from sending its signal.
  EXPECT_LT(signalAt(Signal::loggedOut), states.size());
}

TEST_F(SettingsCubitTest, ASignalThatComesAfterCloseIsOnlyLogged) {
  // Filled before the action starts, so that the sign-out stops at the disconnect.
  holdDisconnect.emplace();
  SettingsCubit& c = make();
  auto pending = c.deleteAllData();
  // Two guard calls mean that the deletion is now waiting inside the disconnect, which is the
  // moment to close the cubit.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return guardCalls.size() == 2; }, 5s));
  await(c.close());
  holdDisconnect->complete();
  // The deletion still runs to its end after the close; only its signal is dropped.
  await(pending);
  EXPECT_TRUE(logHas("signal SettingsSignal.dataDeleted dropped — cubit closed"));
  // The state stays as it was at the close, with the flag still raised.
  EXPECT_TRUE(c.state().deleting);
  EXPECT_EQ(uncaught->errors, std::vector<std::string>{}) << "nothing was emitted after close";
}

}  // namespace
}  // namespace kelbo::app
