/*
 * Runs the repository against a scripted fake daemon and a clock that the tests move by hand. A
 * dial is started, the daemon's side is played by pushing states or by changing what a call
 * answers, and the clock is advanced to just before and then onto a time limit. Each outcome is
 * checked from several sides: how the dial's future ended, the state last published, the calls the
 * daemon received and the exact log lines. Notices and timers take effect only while the loop
 * runs, so steps that depend on them are waited for before the next one.
 */
#include "kelbo/data/vpn/vpn2_repository_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelbo/data/vpn/vpn_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tunnel_client::testing::errorOf;
using tunnel_client::testing::loopUntil;
using VS = VpnConnectionState;

// Shares the daemon script and two readers of a dial's end. A dial can end in three ways that must
// be told apart: with a failure, successfully, or quietly because it was superseded. The last two
// both leave a future without an error, so tests of quiet ends also check the log or the published
// state.
class RepoTest : public testing::VpnFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, since the script is set on its daemon.
    VpnFixture::SetUp();
    // The real daemon answers a connect only when the engine's connect has ended.
    daemon.on("connect", FakeDaemon::Action::silent());
  }

  // The exception a dial ended with.
  static std::optional<VpnFailure> failureOf(const toolkit::Future<void>& f) {
    // The 10 s only bounds a broken run. Limits of the dial itself are reached by advancing the
    // clock, so a test that forgets to advance it ends here with a failure instead of hanging.
    if (!toolkit::runLoopUntil([&] { return f.isDone(); }, 10s)) {
      ADD_FAILURE() << "the dial did not end";
      return std::nullopt;
    }
    try {
      // Only a VpnConnectException is turned into a value. Another exception type passes through
      // and fails the test, so a dial cannot end with the wrong kind of error unnoticed.
      f.get();
    } catch (const VpnConnectException& e) {
      return e.failure();
    }
    // No failure here means that the dial completed normally, either because it connected or
    // because it was no longer current.
    return std::nullopt;
  }
  // Also true for a dial that was superseded or cancelled, as those complete without an error. It
  // does not by itself prove that the tunnel is up.
  static bool succeeded(const toolkit::Future<void>& f) {
    return toolkit::runLoopUntil([&] { return f.isDone(); }, 10s) && !f.hasError();
  }

  VpnServer de = VpnServer::fromIso("DE");
  VpnServer us = VpnServer::fromIso("US");
};

TEST_F(RepoTest, DialThatComesUpRecordsTheServerAndFlushes) {
  // Set before the dial, because the connect request asserted below has to carry this preference
  // as kill_switch.
  prefs->setKillSwitchEnabled(true).ignore();
  auto f = startDial(de);
  EXPECT_EQ(repo->lastState(), VS::connecting);
  EXPECT_EQ(daemon.calls("connect")[0],
            (json{{"country", "DE"}, {"kill_switch", true}, {"started_by", "app"}}));
  // The first state shows an attempt under way and leaves the dial open; the second is its
  // outcome.
  push({{"phase", "knocking"}, {"updated_at", now()}});
  push({{"phase", "connected"}, {"updated_at", now()}});
  ASSERT_TRUE(succeeded(f));
  EXPECT_EQ(repo->lastState(), VS::connected);
  // The stream is checked apart from lastState(), since listeners get their events through the
  // loop and may see the change later.
  ASSERT_TRUE(loopUntil([&] { return !states.empty() && states.back() == VS::connected; }));
  EXPECT_EQ(states.front(), VS::connecting);
  EXPECT_EQ(prefs->lastServerId(), de.id());
  EXPECT_EQ(prefs->selectedServerId(), de.id());
  EXPECT_EQ(prefs->selectedServerHost(), "vpn2");
  // The connected state may reach the dial by notice and by polling, but the server must be
  // recorded only once.
  EXPECT_EQ(logCount("→ recorded as the current server"), 1);
  EXPECT_TRUE(
      logHas("T4R-191: tunnel up on DE (id=2017477) → recorded as the current server "
             "(holder up)"));
  EXPECT_TRUE(logHas("T4R-174: connect DE killSwitch=true"));
  EXPECT_TRUE(logHas("T4R-174: vpn2 connect country=DE killSwitch=true"));
  // The flush may follow the dial's end, so it is waited for rather than counted at once.
  EXPECT_TRUE(loopUntil([&] { return daemon.callCount("flush") == 1; }));
  EXPECT_FALSE(repo->lastFailure());
}

// With the daemon gone, the liveness check ends the dial before a connect request is sent. The
// failure goes to the caller and to lastFailure(), while the published state stays at connecting:
// the dial does not publish its own error.
TEST_F(RepoTest, DaemonDownFailsAtOnceAndLeavesConnectingPublished) {
  daemon.stop();
  auto f = repo->connect(de);
  const auto failure = failureOf(f);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, VpnFailure(VpnFailureStage::serviceUnavailable, "C_EXTENSION_NOT_READY", "",
                                 "serviceUnavailable"));
  EXPECT_EQ(repo->lastFailure(), failure);
  EXPECT_EQ(repo->lastState(), VS::connecting);
  EXPECT_EQ(daemon.callCount("connect"), 0);
  EXPECT_TRUE(
      logHas("T4R-174: the system extension is serviceUnavailable → asking the person to "
             "finish installing it"));
  EXPECT_TRUE(
      logHas("T4R-174: connect failed: VpnFailure(serviceUnavailable C_EXTENSION_NOT_READY "
             "code= serviceUnavailable)"));
}

TEST_F(RepoTest, FailedStateEndsTheDialOnlyWhenFresh) {
  auto f = startDial(de);
  // With T as the start, a stamp counts as the dial's own from T - 2 on. T - 10 is therefore a
  // leftover, while T - 1 is within the slack and ends the dial, although it is also earlier than
  // the start.
  const int64_t start = now();
  // A leftover of an earlier attempt: ignored.
  push({{"phase", "failed"},
        {"updated_at", start - 10},
        {"failure", {{"outcome", "C_NODE_DOWN"}, {"stage", "node"}, {"text", "old"}}}});
  EXPECT_FALSE(f.isDone());
  push({{"phase", "failed"},
        {"updated_at", start - 1},
        {"attempt_id", "0123456789abcdef"},
        {"failure",
         {{"outcome", "C_ACCESS_DENIED"},
          {"stage", "access"},
          {"text", "no"},
          {"attempt_id", "0123456789abcdef"}}}});
  const auto failure = failureOf(f);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure,
            VpnFailure(VpnFailureStage::access, "C_ACCESS_DENIED", "0123456789abcdef", "no"));
  // The text form shortens the attempt id to its first eight characters; the failure itself keeps
  // all sixteen.
  EXPECT_EQ(failure->toString(), "VpnFailure(access C_ACCESS_DENIED code=01234567 no)");
  EXPECT_EQ(repo->lastState(), VS::connecting);
}

// The cancellation is stamped now, so the freshness rule alone would let it end the dial. It is
// the outcome C_CANCELLED that makes the dial pass over it.
TEST_F(RepoTest, CancellationOfAnEarlierAttemptNeverEndsTheDial) {
  auto f = startDial(de);
  const json cancelled = {
      {"phase", "failed"},
      {"updated_at", now()},
      {"failure", {{"outcome", "C_CANCELLED"}, {"text", "user"}, {"attempt_id", "A"}}}};
  // The same state can arrive many times through notices and polls. Three arrivals must give one
  // log line, as counted below.
  for (int i = 0; i < 3; ++i) push(cancelled);
  EXPECT_FALSE(f.isDone());
  EXPECT_EQ(
      logCount("T4R-186: dial #1 ignores C_CANCELLED of attempt A (user) — an earlier dial's end"),
      1);
  push({{"phase", "connected"}, {"updated_at", now()}});
  EXPECT_TRUE(succeeded(f));
}

// Idle carries no failure, so the dial has to infer one from the order: an active phase was seen,
// then the holder stopped. The attempt id of the state becomes the code of the failure made here.
TEST_F(RepoTest, ActiveThenIdleWithoutFailureIsAFailedStart) {
  auto f = startDial(de);
  push({{"phase", "starting"}, {"updated_at", now()}, {"attempt_id", "att"}});
  push({{"phase", "idle"}, {"updated_at", now()}, {"attempt_id", "att"}});
  const auto failure = failureOf(f);
  ASSERT_TRUE(failure);
  EXPECT_EQ(
      *failure,
      VpnFailure(VpnFailureStage::start, "C_EXTENSION_START_FAILED", "att",
                 "the tunnel holder stopped without a result (system=disconnected phase=idle)"));
}

// Checks both sides of the window: at 14 s the dial is still open, at 14 + 1 = 15 s it fails.
TEST_F(RepoTest, NoOwnStateWithinFifteenSeconds) {
  auto f = startDial(de);
  clock.advance(14s);
  // The condition is never true, so this simply runs the loop for 30 ms. A timer that was wrongly
  // due would get its chance to fire before the check that the dial is still open.
  toolkit::runLoopUntil([] { return false; }, 30ms);
  EXPECT_FALSE(f.isDone());
  clock.advance(1s);
  const auto failure = failureOf(f);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, VpnFailure(VpnFailureStage::start, "C_EXTENSION_START_FAILED", "",
                                 "no state from the tunnel holder 15 s after the start"));
  EXPECT_TRUE(
      logHas("T4R-174: nothing from the tunnel holder 15 s after the start → the extension "
             "did not start"));
}

TEST_F(RepoTest, NoOutcomeWithinOneHundredSeventySeconds) {
  // Polls read this state and the push below delivers the same phase as a notice, so both sources
  // agree that the attempt is still running.
  daemon.setState({{"phase", "knocking"}, {"updated_at", now()}});
  auto f = startDial(de);
  // Gives the dial a state of its own, which keeps the 15 s window from ending it and leaves the
  // 170 s limit as the one under test.
  push({{"phase", "knocking"}, {"updated_at", now()}});
  // This is also past the 120 s start cap. The daemon's unanswered connect does not keep the start
  // call open, so that cap does not end the dial.
  clock.advance(169s);
  toolkit::runLoopUntil([] { return false; }, 30ms);
  EXPECT_FALSE(f.isDone());
  clock.advance(1s);
  const auto failure = failureOf(f);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, VpnFailure(VpnFailureStage::handshake, "X_UNKNOWN", "",
                                 "no result from the tunnel holder in 170 s"));
}

TEST_F(RepoTest, PollingFindsTheOutcomeWithoutNotices) {
  auto f = startDial(de);
  // Changes only what the daemon answers to "state" and pushes nothing, so the poll due after 2 s
  // is what finds the outcome.
  daemon.setState({{"phase", "connected"}, {"updated_at", now()}});
  clock.advance(2s);
  EXPECT_TRUE(succeeded(f));
  // A polled state ends the dial but is not published by itself.
  EXPECT_EQ(repo->lastState(), VS::connecting);
  EXPECT_TRUE(logHas("(dial returned)"));
}

TEST_F(RepoTest, RefusedStartFailsAtOnceAndKeepsTheTunnelLive) {
  // The subscription's first state (idle) is in before the dial starts.
  ASSERT_TRUE(loopUntil([&] { return daemon.subscriberCount() == 1; }));
  toolkit::runLoopUntil([] { return false; }, 30ms);
  // The refusal is scripted on "state", as SetUp leaves "connect" silent. A daemon that answers
  // with an error is still there, so the dial fails at the start stage and not as
  // serviceUnavailable.
  daemon.on("state", FakeDaemon::Action::error("engine busy"));
  auto f = repo->connect(de);
  const auto failure = failureOf(f);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, VpnFailure(VpnFailureStage::start, "C_EXTENSION_START_FAILED", "",
                                 "Bad state: service: engine busy"));
  EXPECT_TRUE(
      logHas("T4R-174: the start was refused by the platform: Bad state: service: engine busy"));
  // Still live: the next failed state after the dial publishes the end.
  push({{"phase", "failed"},
        {"updated_at", now()},
        {"failure", {{"outcome", "C_DNS"}, {"stage", "dns"}}}});
  ASSERT_TRUE(loopUntil([&] { return repo->lastState() == VS::error; }));
  // The failure from the stream replaces the one left by the refused dial, so the stage is now dns
  // and no longer start.
  EXPECT_EQ(repo->lastFailure()->stage(), VpnFailureStage::dns);
}

// A platform whose start call never returns, the one way to reach the start cap.
class HangingPlatform : public tunnel_client::ServiceVpnPlatform {
 public:
  using ServiceVpnPlatform::ServiceVpnPlatform;
  toolkit::Future<void> vpn2Connect(std::string, std::string, bool, bool) override {
    return never_.future();
  }

 private:
  // Nothing completes it, so the future handed out stays pending and only the caller's cap can end
  // the wait.
  toolkit::Completer<void> never_;
};

TEST_F(RepoTest, StartCallCappedAtOneHundredTwentySeconds) {
  // Installed before the dial: the service looks up the current platform at each call, so the
  // start goes to this one.
  installPlatform(
      std::make_shared<HangingPlatform>(tunnel_client::UnixSocketTransport(daemon.path())));
  auto f = repo->connect(de);
  // At 119 s the 15 s window for an own state is long past, yet the dial is open. That window does
  // not end a dial whose start call is still pending.
  clock.advance(119s);
  toolkit::runLoopUntil([] { return false; }, 30ms);
  EXPECT_FALSE(f.isDone());
  clock.advance(1s);
  const auto failure = failureOf(f);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, VpnFailure(VpnFailureStage::start, "C_EXTENSION_START_FAILED", "",
                                 "TimeoutException after 2m0s: vpn2Connect did not answer"));
  EXPECT_TRUE(
      logHas("T4R-175: the native start did not answer in 120 s → treating it as a failed start"));
}

TEST_F(RepoTest, NewerDialSupersedesTheOlderOne) {
  auto first = startDial(de);
  // This makes the newest dial 2, so dial 1 stops being current although nothing was cancelled.
  // The log line below shows it as latest=#2 cancelled≤#0.
  auto second = startDial(us);
  push({{"phase", "failed"},
        {"updated_at", now()},
        {"failure", {{"outcome", "C_NO_NODE"}, {"stage", "node"}, {"text", "none left"}}}});
  EXPECT_TRUE(succeeded(first));  // quietly
  const auto failure = failureOf(second);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage(), VpnFailureStage::node);
  EXPECT_TRUE(logHas(
      "T4R-186: dial #1 superseded (latest=#2 cancelled≤#0) → its outcome ok is not reported"));
  // Both dials are open when the failure arrives, but only the current one may report it.
  EXPECT_EQ(logCount("T4R-174: connect failed:"), 1);
  // A dial that fails flushes the telemetry too, not just one that connects.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("flush") == 1; }));
}

// Dial 1 hangs in its liveness check, is cancelled, and fails only when dial 2 is already running.
// Its late failure must be dropped without touching the published state, lastFailure() or the
// server that dial 2 is going to record.
TEST_F(RepoTest, StaleDialFailingLateLeavesTheNewerDialAlone) {
  // The first liveness check goes unanswered; later ones are answered.
  auto calls = std::make_shared<std::atomic<int>>(0);
  daemon.on("state", [calls](const json&) {
    // Only the first call stays silent. The counter is atomic because the daemon's handler and the
    // test both use it.
    return ++*calls == 1 ? FakeDaemon::Action::silent()
                         : FakeDaemon::Action::ok(json{{"phase", "idle"}});
  });
  auto first = repo->connect(de);
  ASSERT_TRUE(loopUntil([&] { return calls->load() == 1; }));
  // Cancels dial 1 by raising the cancelled mark to 1. The next dial has number 2, above the mark,
  // so it is current from the start.
  toolkit::unawaited(repo->disconnect("switch-server"));
  auto second = startDial(de);  // the same server again
  clock.advance(5s);            // the first dial's check gives up
  EXPECT_TRUE(succeeded(first));
  EXPECT_TRUE(
      logHas("T4R-186: dial #1 superseded → dropping its VpnFailure(serviceUnavailable "
             "C_EXTENSION_NOT_READY code= serviceUnavailable)"));
  push({{"phase", "connected"}, {"updated_at", now()}});
  EXPECT_TRUE(succeeded(second));
  EXPECT_EQ(repo->lastState(), VS::connected);
  EXPECT_EQ(prefs->lastServerId(), de.id());  // the newer dial still records its server
  EXPECT_FALSE(repo->lastFailure());
}

// The stop publishes disconnected by itself. The dial's future ends later, when its next poll lets
// it notice that it is no longer current.
TEST_F(RepoTest, DisconnectDuringADialEndsItQuietly) {
  auto f = startDial(de);
  auto stop = repo->disconnect("user");
  ASSERT_TRUE(succeeded(stop));
  EXPECT_EQ(repo->lastState(), VS::disconnected);
  EXPECT_EQ(daemon.calls("disconnect")[0], (json{{"reason", "user"}}));
  EXPECT_TRUE(logHas("T4R-174: disconnect reason=user active=true connecting=true"));
  EXPECT_TRUE(logHas("T4R-174: stop complete → publishing disconnected"));
  clock.advance(2s);  // the next polled state
  EXPECT_TRUE(succeeded(f));
  EXPECT_FALSE(repo->lastFailure());
  // Gives a flush sent by mistake time to reach the daemon; otherwise the count of 0 would prove
  // nothing.
  toolkit::runLoopUntil([] { return false; }, 30ms);
  EXPECT_EQ(daemon.callCount("flush"), 0);
  EXPECT_FALSE(prefs->lastServerId());
}

TEST_F(RepoTest, DaemonStatesDriveThePublishedStateOutsideADial) {
  auto f = startDial(de);
  push({{"phase", "connected"}, {"updated_at", now()}});
  ASSERT_TRUE(succeeded(f));
  // Recovering keeps the published state at connected, whereas knocking below takes it back to
  // connecting.
  push({{"phase", "recovering"}, {"updated_at", now()}});
  EXPECT_EQ(repo->lastState(), VS::connected);
  push({{"phase", "knocking"}, {"updated_at", now()}});
  EXPECT_EQ(repo->lastState(), VS::connecting);
  push({{"phase", "failed"},
        {"updated_at", now()},
        {"failure", {{"outcome", "C_CLOCK_SKEW"}, {"stage", "access"}, {"text", "skew"}}}});
  ASSERT_TRUE(loopUntil([&] { return repo->lastState() == VS::error; }));
  // The daemon names the stage access, but the outcome C_CLOCK_SKEW is looked at first and gives
  // clock.
  EXPECT_EQ(repo->lastFailure()->stage(), VpnFailureStage::clock);
  EXPECT_TRUE(
      logHas("T4R-174: WireGuard tunnel is down (died=true requested=false) "
             "Vpn2State(system=disconnected phase=failed node= path= "
             "failure=Vpn2Failure(C_CLOCK_SKEW at access: skew))"));
  push({{"phase", "idle"}, {"updated_at", now()}});
  EXPECT_EQ(repo->lastState(), VS::error);  // no longer live: nothing more is published
}

TEST_F(RepoTest, SyncStateReadsTheDaemon) {
  daemon.setState({{"phase", "connected"}, {"updated_at", 1}});
  EXPECT_EQ(toolkit::testing::await(repo->syncState()), VS::connected);
  EXPECT_EQ(repo->lastState(), VS::connected);
  EXPECT_TRUE(
      logHas("T4R-174: resync → WireGuard tunnel is connected (Vpn2State(system=connected "
             "phase=connected node= path=))"));
  // Stamped later than the connected state that the subscription's first notice may still
  // bring while this call is out, as the daemon stamps every change.
  daemon.setState({{"phase", "idle"}, {"updated_at", 2}});
  EXPECT_EQ(toolkit::testing::await(repo->syncState()), VS::disconnected);
  EXPECT_EQ(repo->lastState(), VS::disconnected);
  // The subscription's first notice still carries the connected state of before: it must be
  // read before the dial starts, or the dial takes it for its own tunnel coming up.
  ASSERT_TRUE(tunnel_client::testing::loopUntil([&] { return daemon.subscriberCount() == 1; }));
  daemon.flushPushes();
  toolkit::runLoopUntil([] { return false; }, std::chrono::milliseconds(30));

  auto f = startDial(de);
  EXPECT_EQ(toolkit::testing::await(repo->syncState()), VS::connecting);  // dialling: kept
  // A daemon that does not answer normally reads as no tunnel, but during a dial the sync keeps
  // connecting and leaves the verdict to the dial.
  daemon.stop();
  auto sync = repo->syncState();
  EXPECT_EQ(toolkit::testing::await(sync), VS::connecting);
  EXPECT_TRUE(logHas("T4R-174: resync → vpn2=unknown"));
  EXPECT_TRUE(
      logHas("T4R-174: vpn2 state query failed: ServiceUnreachable(No such file or directory)"));
  // Ends the dial before the fixture is torn down, since no state of its own has arrived in 15 s.
  // The failure's content does not matter here, but failureOf still complains if the dial stays
  // open.
  clock.advance(15s);
  failureOf(f);
}

// An answer to "state" is the daemon as it was when it answered. A notice published while the
// call was out and stamped later is newer, and the late answer must not overwrite it; a notice
// stamped earlier is older, and the answer wins. The daemon holds each answer until the notice
// is out.
TEST_F(RepoTest, ALateStateAnswerNeverOverwritesANewerPublishedState) {
  struct Case {
    const char* name;
    json answer;   // what the daemon answers, late
    json notice;   // what it pushes before that
    VS published;  // what the notice publishes
    VS after;      // what stands once the answer is in
  };
  // The stamps decide. An answer of 0 under a notice of 5, and one of 5 under 6, are older and
  // dropped; an answer of 8 over a notice of 7 is newer and published.
  const Case cases[] = {
      {"an idle answer under a tunnel that came up later",
       {{"phase", "idle"}, {"updated_at", 0}},
       {{"phase", "connected"}, {"updated_at", 5}},
       VS::connected,
       VS::connected},
      {"a connected answer under a tunnel that died later",
       {{"phase", "connected"}, {"updated_at", 5}},
       {{"phase", "failed"},
        {"updated_at", 6},
        {"failure",
         {{"outcome", "N_HANDSHAKE_TIMEOUT"}, {"stage", "handshake"}, {"text", "gone"}}}},
       VS::error,
       VS::error},
      {"an idle answer stamped after the notice",
       {{"phase", "idle"}, {"updated_at", 8}},
       {{"phase", "connected"}, {"updated_at", 7}},
       VS::connected,
       VS::disconnected},
  };
  // The cases share one repository and depend on their order: the first leaves a live tunnel,
  // which the second needs for its failed notice to be published as an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto asked = std::make_shared<std::atomic<int>>(0);
    // The handler blocks off the test's thread, so the test can go on and push meanwhile. The
    // flags are shared and captured by value because the handler stays installed after this
    // round's variables are gone.
    daemon.on("state", [release, asked, answer = c.answer](const json&) {
      ++*asked;
      while (!release->load()) std::this_thread::sleep_for(1ms);
      return FakeDaemon::Action::ok(answer);
    });
    auto sync = repo->syncState();
    // Both conditions matter: the call must be out before the notice is pushed, and without a
    // subscriber the notice would reach nobody.
    ASSERT_TRUE(loopUntil([&] { return asked->load() == 1 && daemon.subscriberCount() == 1; }));
    push(c.notice);
    ASSERT_TRUE(loopUntil([&] { return repo->lastState() == c.published; }));
    release->store(true);
    EXPECT_EQ(toolkit::testing::await(sync), c.after);
    EXPECT_EQ(repo->lastState(), c.after);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), c.after);
  }
}

// A dial started while a "state" call is out publishes "connecting" of its own, and the daemon
// that has gone fails it at once. The call's late non-answer must not put "disconnected" over
// that: the holder above shows the failure, and "disconnected" would replace it.
TEST_F(RepoTest, AnAnswerOlderThanADialLeavesTheDialsStateAlone) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto asked = std::make_shared<std::atomic<int>>(0);
  daemon.on("state", [release, asked](const json&) {
    // Calls after the first are closed at once, so the dial's liveness check fails without waiting
    // for its 5 s limit. The sync's call is still held at that time.
    if (++*asked > 1) return FakeDaemon::Action::close();
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return FakeDaemon::Action::close();
  });
  auto sync = repo->syncState();
  ASSERT_TRUE(loopUntil([&] { return asked->load() == 1; }));
  auto failure = failureOf(repo->connect(de));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->outcome(), "C_EXTENSION_NOT_READY");
  EXPECT_EQ(daemon.callCount("connect"), 0);
  // This connecting is the repository's own action. It is stamped INT64_MAX, so no daemon stamp
  // can be newer.
  ASSERT_EQ(repo->lastState(), VS::connecting);
  release->store(true);
  toolkit::testing::await(sync);
  EXPECT_EQ(repo->lastState(), VS::connecting);
  EXPECT_EQ(states.back(), VS::connecting);
  EXPECT_TRUE(logHas("no answer is older than the state published meanwhile (connecting) → kept"));
}

TEST_F(RepoTest, ServersComeFromTheCatalogOnce) {
  daemon.stop();
  auto first = repo->fetchServers();
  // A failed fetch is not remembered as an empty list; the next call asks the daemon again.
  EXPECT_EQ(errorOf(first), "no VPN2 catalog: service unreachable: No such file or directory");
  daemon.start();
  daemon.on(
      "catalog",
      FakeDaemon::Action::ok(json{
          {"version", 4},
          {"countries", {{{"iso", "de"}}, {{"iso", "US"}}, {{"iso", "XQ"}}}},
          {"chains", {{{"entry", "de"}, {"exit", "us"}}, {{"entry", "DE"}, {"exit", "XX"}}}}}));
  auto servers = toolkit::testing::await(repo->fetchServers());
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].name(), "Germany");
  EXPECT_EQ(servers[0].key(), "vpn2|2017477");
  // A code without a known country name is kept and shown as the code itself.
  EXPECT_EQ(servers[2].name(), "XQ");
  // DE to XX is dropped because XX is not among the countries. The service's log line below still
  // lists the pair, as it is written from the catalog before this filtering.
  ASSERT_EQ(repo->chains().size(), 1u);
  EXPECT_EQ(repo->chains()[0].exit.countryCode(), "US");
  EXPECT_TRUE(logHas("T4R-174: servers from catalog v4: DE US XQ"));
  EXPECT_TRUE(logHas("T4R-174: Multi Hop chains from the catalog: DE→US"));
  EXPECT_TRUE(logHas("T4R-174: catalog v4 countries=DE,US,XQ chains=DE>US,DE>XX"));
  EXPECT_EQ(daemon.calls("catalog").back(), (json{{"refresh", 1}}));
  const int calls = daemon.callCount("catalog");
  toolkit::testing::await(repo->fetchServers());
  // Once servers have been loaded, a further fetch makes no call.
  EXPECT_EQ(daemon.callCount("catalog"), calls);
}

TEST_F(RepoTest, ChainsOnlyBetweenPublishedPairs) {
  // No pairs published: the exit alone.
  auto single = startDial(us);
  EXPECT_EQ(daemon.calls("connect").back()["country"], "US");
  EXPECT_FALSE(daemon.calls("connect").back().contains("entry_country"));
  toolkit::unawaited(repo->disconnect("user"));
  // The cancelled dial notices its end at the next poll, which is due after 2 s.
  clock.advance(2s);
  EXPECT_TRUE(succeeded(single));

  daemon.on("catalog", FakeDaemon::Action::ok(
                           json{{"countries", {{{"iso", "DE"}}, {{"iso", "US"}}, {{"iso", "FR"}}}},
                                {"chains", {{{"entry", "DE"}, {"exit", "US"}}}}}));
  toolkit::testing::await(repo->fetchServers());
  // Both countries are in the catalog, but only DE to US is published as a pair. The refusal comes
  // before a request is sent, so the connect count stays at the 1 of the single dial.
  auto refused = repo->connectChain(VpnServer::fromIso("FR"), us);
  const auto failure = failureOf(refused);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, VpnFailure(VpnFailureStage::node, "C_CONFIG_INVALID", "",
                                 "no chain between these countries"));
  EXPECT_EQ(daemon.callCount("connect"), 1);

  auto chained = repo->connectChain(de, us);
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 2; }));
  EXPECT_EQ(daemon.calls("connect").back(), (json{{"country", "US"},
                                                  {"kill_switch", false},
                                                  {"started_by", "app"},
                                                  {"entry_country", "DE"}}));
  EXPECT_TRUE(logHas("T4R-174: Multi Hop chain DE → US allowed=true"));
  push({{"phase", "connected"}, {"updated_at", now()}});
  EXPECT_TRUE(succeeded(chained));
}

TEST_F(RepoTest, ReleaseIsCappedAtEightSeconds) {
  toolkit::testing::await(repo->releaseAccess());
  EXPECT_TRUE(logHas("T4R-174: access released on the server (or left to expire)"));
  daemon.on("release", FakeDaemon::Action::silent());
  auto f = repo->releaseAccess();
  // Waits until the second request is out before the clock moves, so that the 8 s are counted
  // against a call already under way.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("release") == 2; }));
  clock.advance(8s);
  // The timeout is only logged. The future still completes normally, so a caller is not stopped by
  // a release that gets no answer.
  toolkit::testing::await(f);
  EXPECT_TRUE(
      logHas("T4R-174: release did not answer in time (TimeoutException after 8s: Future "
             "not completed) → left to expire"));
}

// The first three rows pair an outcome with a stage that would map elsewhere or less precisely, to
// show that the outcome decides. The rows with X have an outcome without a mapping and fall
// through to the stage; verify matches neither and becomes unknown.
TEST(VpnFailureMappingTest, OutcomeFirstThenStage) {
  struct Case {
    const char* outcome;
    const char* stage;
    VpnFailureStage expected;
  };
  const Case cases[] = {
      {"C_CLOCK_SKEW", "access", VpnFailureStage::clock},
      {"C_DEVICE_OFFLINE", "catalog", VpnFailureStage::offline},
      {"C_VPN_PERMISSION_DENIED", "start", VpnFailureStage::permission},
      {"X", "catalog", VpnFailureStage::catalog},
      {"X", "node", VpnFailureStage::node},
      {"X", "access", VpnFailureStage::access},
      {"X", "profile", VpnFailureStage::permission},
      {"X", "start", VpnFailureStage::start},
      {"X", "other-vpn", VpnFailureStage::otherVpn},
      {"X", "handshake", VpnFailureStage::handshake},
      {"X", "dns", VpnFailureStage::dns},
      {"X", "verify", VpnFailureStage::unknown},
  };
  for (const auto& c : cases) {
    const auto f = Vpn2RepositoryImpl::fromVpn2(
        tunnel_client::Vpn2Failure(c.outcome, c.stage, "k", "t", "id"));
    // The id and the text are carried over, and the "k" argument does not appear in the result.
    EXPECT_EQ(f, VpnFailure(c.expected, c.outcome, "id", "t")) << c.outcome << " " << c.stage;
  }
}

}  // namespace
}  // namespace kelbo::app
