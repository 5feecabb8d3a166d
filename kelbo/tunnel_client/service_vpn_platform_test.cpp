/*
 * Runs ServiceVpnPlatform against a FakeDaemon on a real socket path and checks what goes out on
 * the wire and what callers get back. A test scripts the daemon's answer for a command, drives the
 * platform's future with await or loopUntil, then compares the result, the recorded calls or the
 * states collected by a listener. The request tests cover errors, time-outs and the operations
 * that swallow failures; the subscription tests build on the same fixture and follow the shared
 * state stream through drops and reopening. Where a delay matters a fake clock replaces real
 * waiting, and it is moved only after the awaited event has been seen.
 */
#include "kelbo/tunnel_client/service_vpn_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/platform.h"
#include "kelbo/toolkit/test_support.h"
#include "kelbo/tunnel_client/linux_vpn_platform.h"
#include "kelbo/tunnel_client/testing/fake_daemon.h"
#include "kelbo/tunnel_client/testing/loop_helpers.h"
#include "kelbo/tunnel_client/tunnel_client.h"

namespace kelbo::tunnel_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::errorOf;
using testing::failsWith;
using testing::FakeDaemon;
using testing::loopUntil;
using toolkit::testing::await;

class PlatformTest : public ::testing::Test {
 protected:
  // Both the temporary directory and the runtime directory point into one fresh folder, so the log
  // copy lands there and not in the real user's directories.
  void SetUp() override {
    char tmpl[] = "/tmp/kelbo-platform-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    tmp_ = tmpl;
    toolkit::setTemporaryDirForTesting(tmp_);
    if (const char* run = std::getenv("XDG_RUNTIME_DIR")) savedRuntimeDir_ = run;
    ::setenv("XDG_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
  }
  // The platform goes first: its callbacks hold weak references, so whatever the drained loop
  // still runs finds it gone and does nothing. The folder is removed last, when no pending work
  // can write to it.
  void TearDown() override {
    platform.reset();
    toolkit::drainLoop();
    toolkit::setTemporaryDirForTesting(std::nullopt);
    if (savedRuntimeDir_) {
      ::setenv("XDG_RUNTIME_DIR", savedRuntimeDir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::remove_all(tmp_);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Declared before the platform, whose initialiser reads the daemon's path; the reverse order of
  // destruction also keeps the daemon alive longer than the platform.
  FakeDaemon daemon;
  std::shared_ptr<ServiceVpnPlatform> platform =
      std::make_shared<ServiceVpnPlatform>(UnixSocketTransport(daemon.path()));
  std::filesystem::path tmp_;
  // Empty when the variable was not set at all, in which case TearDown unsets it again instead of
  // leaving an empty value.
  std::optional<std::string> savedRuntimeDir_;
};

TEST_F(PlatformTest, RefusedAndMalformedRepliesRaiseClearErrors) {
  struct Case {
    const char* reply;
    const char* error;
  };
  // Only a boolean true in "ok" counts as success: a reply with just a "result", or with the text
  // "true", is a refusal. A missing error gives "refused" and the command, a text is passed on as
  // it is, and an object is shown as its JSON.
  const Case cases[] = {
      {R"({"ok":false})", "Bad state: service: refused disconnect"},
      {R"({"ok":false,"error":"engine busy"})", "Bad state: service: engine busy"},
      {R"({"result":1})", "Bad state: service: refused disconnect"},
      {R"({"ok":"true"})", "Bad state: service: refused disconnect"},
      {R"({"ok":false,"error":{"why":1}})", R"(Bad state: service: {"why":1})"},
      {"<html>", "Vpn2FormatError(the reply to \"disconnect\" is not JSON)"},
      {"[1,2]", "Vpn2FormatError(the reply to \"disconnect\" is not an object)"},
      {"", "Vpn2FormatError(the reply to \"disconnect\" is not JSON)"},
  };
  for (const auto& c : cases) {
    daemon.on("disconnect", FakeDaemon::Action::raw(c.reply));
    EXPECT_EQ(errorOf(platform->vpn2Disconnect("user")), c.error) << c.reply;
  }
  EXPECT_EQ(daemon.calls("disconnect")[0], (json{{"reason", "user"}}));
}

// The opening brace is level 1, so the 64th bracket reaches level 65, over the limit of 64, and
// the scan stops there without reading the rest or calling the parser.
TEST_F(PlatformTest, DeeplyNestedReplyIsRefusedBeforeParsing) {
  daemon.on("state", FakeDaemon::Action::raw(R"({"ok":true,"result":)" + std::string(100000, '[') +
                                             std::string(100000, ']') + "}"));
  EXPECT_EQ(errorOf(platform->vpn2State()),
            "Vpn2FormatError(the reply to \"state\" nests too deeply)");
}

TEST_F(PlatformTest, StateIsDecodedThroughTheEnvelope) {
  // Success without a value reads as the idle state, not as an error.
  daemon.on("state", FakeDaemon::Action::ok());
  Vpn2State s = await(platform->vpn2State());
  EXPECT_EQ(s.system(), "disconnected");
  EXPECT_EQ(s.phase(), "idle");

  daemon.on("state", FakeDaemon::Action::ok(json{{"phase", "recovering"}, {"updated_at", 9}}));
  s = await(platform->vpn2State());
  EXPECT_TRUE(s.isUp());
  EXPECT_EQ(s.updatedAt(), 9);

  // A phase of the wrong type is a format error; it does not fall back to idle.
  daemon.on("state", FakeDaemon::Action::ok(json{{"phase", 3}}));
  EXPECT_TRUE(failsWith<Vpn2FormatError>(platform->vpn2State()));
}

TEST_F(PlatformTest, ExtensionStatusAndProfile) {
  EXPECT_EQ(await(platform->vpn2ExtensionStatus()), "notNeeded");
  EXPECT_TRUE(await(platform->vpn2HasProfile()));
  // Only an unreachable service becomes a status. A daemon that answers with a refusal is
  // reachable, so its error goes through to the caller.
  daemon.on("state", FakeDaemon::Action::error("x"));
  EXPECT_EQ(errorOf(platform->vpn2ExtensionStatus()), "Bad state: service: x");
  daemon.stop();
  EXPECT_EQ(await(platform->vpn2ExtensionStatus()), "serviceUnavailable");
}

TEST_F(PlatformTest, ExtensionStatusWaitsFiveSecondsForASilentDaemon) {
  toolkit::ScopedFakeClock clock;
  daemon.on("state", FakeDaemon::Action::silent());
  auto f = platform->vpn2ExtensionStatus();
  // The clock stands still until the daemon has the call; 4900 ms then leaves it pending, and the
  // next 100 ms complete the 5 s liveness time-out.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("state") == 1; }));
  clock.advance(4900ms);
  EXPECT_FALSE(f.isDone());
  clock.advance(100ms);
  EXPECT_EQ(await(f), "serviceUnavailable");
}

// Connect asks for the state first, and a failure there ends it before the connect request is
// built.
TEST_F(PlatformTest, ConnectWithTheDaemonDownSendsNothing) {
  daemon.stop();
  auto f = platform->vpn2Connect("DE", "", false, false);
  EXPECT_EQ(errorOf(f), "Vpn2ExtensionNotReady(serviceUnavailable)");
  EXPECT_EQ(daemon.callCount("connect"), 0);
}

TEST_F(PlatformTest, ConnectCompletesOnceSentAndRepublishesTheStateAfterTheReply) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler holds its reply until the test releases it, which separates "request sent" from
  // "reply received". The failure inside this reply is not what listeners see; they get the state
  // read afterwards.
  daemon.on("connect", [released](const json&) {
    released.wait();
    return FakeDaemon::Action::ok(json{{"ok", false}, {"failure", {{"outcome", "C_X"}}}});
  });
  std::vector<Vpn2State> seen;
  auto sub = platform->vpn2States().listen([&](const Vpn2State& s) { seen.push_back(s); });
  ASSERT_TRUE(loopUntil([&] { return seen.size() == 1; }));  // the snapshot

  auto f = platform->vpn2Connect("DE", "", true, false);
  ASSERT_TRUE(loopUntil([&] { return f.isDone(); }));
  f.get();
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  // The text is compared exactly, since the request keeps its insertion order. An empty entry
  // country and a false TLS flag are left out altogether.
  const auto raw = daemon.rawCalls();
  EXPECT_EQ(raw[raw.size() - 1],
            R"({"cmd":"connect","args":{"country":"DE","kill_switch":true,"started_by":"app"}})");
  EXPECT_EQ(daemon.callCount("state"), 1);  // the liveness check

  // The new state is set before the reply is let go, so the re-read that the reply triggers cannot
  // pick up the old one.
  daemon.setState({{"phase", "failed"}, {"failure", {{"outcome", "C_X"}}}, {"updated_at", 5}});
  release.set_value();
  ASSERT_TRUE(loopUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1].phase(), "failed");
  EXPECT_EQ(daemon.callCount("state"), 2);  // the re-read after the reply
}

TEST_F(PlatformTest, ConnectRequestCarriesTheEntryAndTheTlsFlag) {
  await(platform->vpn2Connect("US", "DE", false, true));
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  const auto raw = daemon.rawCalls();
  EXPECT_NE(std::find(raw.begin(), raw.end(),
                      R"({"cmd":"connect","args":{"country":"US","kill_switch":false,)"
                      R"("started_by":"app","entry_country":"DE","only_tls":true}})"),
            raw.end());
}

TEST_F(PlatformTest, CatalogDecodesOrReportsTheUnreachableService) {
  // The nested braces make an array holding one object. The lower-case code comes back as "DE",
  // and the absent chains read as an empty list.
  daemon.on("catalog",
            FakeDaemon::Action::ok(json{{"version", 3}, {"countries", {{{"iso", "de"}}}}}));
  auto c = await(platform->vpn2Catalog(1));
  EXPECT_EQ(c.version(), 3);
  ASSERT_EQ(c.countries().size(), 1u);
  EXPECT_EQ(c.countries()[0].iso(), "DE");
  EXPECT_TRUE(c.chains().empty());
  EXPECT_EQ(daemon.calls("catalog")[0], (json{{"refresh", 1}}));

  // Here the country is a bare text instead of an object. Malformed content raises, whereas an
  // unreachable service below yields a catalog that carries the error.
  daemon.on("catalog", FakeDaemon::Action::ok(json{{"countries", {"DE"}}}));
  EXPECT_TRUE(failsWith<Vpn2FormatError>(platform->vpn2Catalog(0)));

  daemon.stop();
  c = await(platform->vpn2Catalog(2));
  EXPECT_EQ(c.error(), "service unreachable: No such file or directory");
  EXPECT_TRUE(c.countries().empty());
}

TEST_F(PlatformTest, LogPathAlwaysGivesAFile) {
  const auto file = tmp_ / "run/com.kelbo.app/vpn2-service.log";
  daemon.on("logTail", FakeDaemon::Action::ok("line 1\nline 2\n"));
  EXPECT_EQ(await(platform->vpn2LogPath()), file.string());
  EXPECT_EQ(read(file), "line 1\nline 2\n");
  EXPECT_EQ(daemon.calls("logTail")[0], (json{{"max", 1048576}}));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  // A log tail without a value gives an empty file, while a refusal is written into the file as
  // its text, so the caller has something to export either way.
  daemon.on("logTail", FakeDaemon::Action::ok());
  await(platform->vpn2LogPath());
  EXPECT_EQ(read(file), "");

  daemon.on("logTail", FakeDaemon::Action::error("no log"));
  await(platform->vpn2LogPath());
  EXPECT_EQ(read(file), "(service log not read: Bad state: service: no log)\n");

  // Whatever was planted at the name is replaced, not written through.
  std::filesystem::remove(file);
  // The link's target does not exist, so writing through the link would create it. Renaming a
  // finished file onto the name replaces the link itself, and the target stays absent.
  std::filesystem::create_symlink(tmp_ / "victim", file);
  daemon.stop();
  await(platform->vpn2LogPath());
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "victim"));
  EXPECT_EQ(read(file), "(the tunnel service did not answer: No such file or directory)\n");
}

TEST_F(PlatformTest, QuietOperationsNeverRaise) {
  daemon.on("flush", FakeDaemon::Action::ok(7));
  EXPECT_EQ(await(platform->vpn2Flush()), 7);
  // -1 stands for "not sent" and covers a missing count, a count that is not a number and, further
  // down, a daemon that is gone.
  daemon.on("flush", FakeDaemon::Action::ok());
  EXPECT_EQ(await(platform->vpn2Flush()), -1);
  daemon.on("flush", FakeDaemon::Action::ok("many"));
  EXPECT_EQ(await(platform->vpn2Flush()), -1);

  daemon.on("killSwitchStatus", FakeDaemon::Action::ok(json{{"blocking", true}}));
  EXPECT_TRUE(await(platform->killSwitchArmed()));
  EXPECT_TRUE(await(platform->killSwitchAvailable()));
  // Any successful answer makes the kill switch available, but a text has no "blocking" field, so
  // it does not count as armed.
  daemon.on("killSwitchStatus", FakeDaemon::Action::ok("armed"));
  EXPECT_FALSE(await(platform->killSwitchArmed()));
  EXPECT_TRUE(await(platform->killSwitchAvailable()));

  await(platform->vpn2Note("vpn_permission_explained", {{"k", "v"}}));
  EXPECT_EQ(daemon.calls("note")[0],
            (json{{"name", "vpn_permission_explained"}, {"params", {{"k", "v"}}}}));

  daemon.stop();
  EXPECT_EQ(await(platform->vpn2Flush()), -1);
  EXPECT_FALSE(await(platform->killSwitchArmed()));
  EXPECT_FALSE(await(platform->killSwitchAvailable()));
  await(platform->vpn2Release());
  await(platform->vpn2Note("x", {}));
}

TEST_F(PlatformTest, FacadeAndInstanceGoThroughTheInstalledPlatform) {
  auto previous = TunnelPlatform::instance();
  EXPECT_NE(std::dynamic_pointer_cast<LinuxVpnPlatform>(previous), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<LinuxVpnPlatform>(previous)->transport().path(),
            "/run/kelbo/vpn2.sock");
  EXPECT_THROW(TunnelPlatform::setInstance(nullptr), std::invalid_argument);
  // The instance is shared by the whole process, so the earlier one is put back at the end;
  // otherwise it would keep this test's platform alive after its daemon has gone.
  TunnelPlatform::setInstance(platform);
  daemon.on("killSwitchStatus", FakeDaemon::Action::ok(json{{"blocking", true}}));
  EXPECT_TRUE(await(TunnelClient::killSwitchArmed()));
  EXPECT_TRUE(await(TunnelClient::killSwitchAvailable()));
  TunnelPlatform::setInstance(previous);
}

class SubscriptionTest : public PlatformTest {
 protected:
  std::vector<Vpn2State> seen;
  // The first call to vpn2States opens the subscription to the daemon; later calls only add a
  // listener to the same stream.
  toolkit::StreamSubscription listen() {
    return platform->vpn2States().listen([this](const Vpn2State& s) { seen.push_back(s); });
  }
};

TEST_F(SubscriptionTest, OneSharedSubscriptionDeliversSnapshotAndNotices) {
  daemon.setState({{"phase", "connected"}, {"updated_at", 1}});
  auto a = listen();
  std::vector<Vpn2State> second;
  auto b = platform->vpn2States().listen([&](const Vpn2State& s) { second.push_back(s); });
  ASSERT_TRUE(loopUntil([&] { return seen.size() == 1 && second.size() == 1; }));
  EXPECT_TRUE(seen[0].isUp());
  EXPECT_EQ(daemon.subscribeCount(), 1);

  // Five lines that must be dropped: another event, no JSON, a phase of the wrong type, nesting
  // beyond the limit and a non-object. The valid notice comes last, so a count of exactly two
  // shows that none of them got through or ended the subscription.
  daemon.pushRaw(R"({"event":"other","data":{"phase":"connected"}})");
  daemon.pushRaw("garbage");
  daemon.pushRaw(R"({"event":"state","data":{"phase":7}})");
  daemon.pushRaw(R"({"event":"state","data":)" + std::string(5000, '[') + "}");
  daemon.pushRaw("[1]");
  daemon.notify({{"phase", "knocking"}, {"updated_at", 2}});
  ASSERT_TRUE(loopUntil([&] { return seen.size() == 2; }));
  EXPECT_TRUE(seen[1].isBusy());
  EXPECT_EQ(second.size(), 2u);
}

TEST_F(SubscriptionTest, EndedSubscriptionGivesIdleAndReopensAfterTwoSeconds) {
  toolkit::ScopedFakeClock clock;
  daemon.setState({{"phase", "connected"}, {"updated_at", 1}});
  auto sub = listen();
  ASSERT_TRUE(loopUntil([&] { return seen.size() == 1; }));
  daemon.dropSubscribers();
  ASSERT_TRUE(loopUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], Vpn2State());
  EXPECT_EQ(seen[1].phase(), "idle");

  clock.advance(1900ms);
  // Draining the loop gives a reopening that came too early the chance to show; the remaining 100
  // ms then complete the 2 s delay.
  toolkit::drainLoop();
  EXPECT_EQ(daemon.subscribeCount(), 1);
  clock.advance(100ms);
  ASSERT_TRUE(loopUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(daemon.subscribeCount(), 2);
  EXPECT_TRUE(seen[2].isUp());
}

TEST_F(SubscriptionTest, AbsentDaemonGivesAnIdleStateAtEveryAttempt) {
  toolkit::ScopedFakeClock clock;
  daemon.stop();
  auto sub = listen();
  ASSERT_TRUE(loopUntil([&] { return seen.size() == 1; }));
  // Each failed attempt publishes idle and arms a new one-shot timer, so the test waits for that
  // state before moving the clock again. The first attempt and three retries give four states, and
  // the started daemon's snapshot is the fifth.
  for (int attempt = 2; attempt <= 4; ++attempt) {
    clock.advance(2s);
    ASSERT_TRUE(loopUntil([&] { return seen.size() == static_cast<size_t>(attempt); }));
  }
  daemon.start();
  clock.advance(2s);
  ASSERT_TRUE(loopUntil([&] { return daemon.subscribeCount() == 1 && seen.size() == 5; }));
  EXPECT_EQ(seen[4].phase(), "idle");
}

}  // namespace
}  // namespace kelbo::tunnel_client
