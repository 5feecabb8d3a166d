// The watchdog's rules on the fake clock: every tick is run by hand on a session whose tunnel
// counters the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelbo-engine/core/watch_test_support.h"

namespace kelbo::core::testing {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

class Watchdog : public SessionFixture {
 protected:
  // Hard recoveries end at once at their catalog step: the catalog has expired by the time
  // they run and the service is down.
  std::shared_ptr<Session> OpenWithShortCatalog() {
    SetCatalogExpiring(1,
                       {NodeJson("de-1", "de", {51820, 443}, node_key_),
                        NodeJson("de-2", "de", {51820}, node_key_)},
                       seconds(170));
    auto s = Open();
    api_->bootstrap_down = true;
    return s;
  }
};

// The first tick with a handshake 149 s old is healthy; at 150 s the problem rules run, and
// the first of them re-reads the catalog because the tunnel sends.
TEST_F(Watchdog, HandshakeAgeOf150sStartsTheProblemRules) {
  struct Case {
    int age;
    bool suspicion;
  } cases[] = {{149, false}, {150, true}};
  for (const auto& c : cases) {
    tunnel_->Set(clock_.Now() - seconds(c.age), 1000, 1000);
    auto s = Open();
    TickAt(*s, clock_.Now());
    EXPECT_EQ(Logged("watchdog: suspicion on de-1 [wg]: handshake " + std::to_string(c.age) +
                     "s old (> 150s), tx grows → re-reading the catalog"),
              c.suspicion)
        << c.age;
    s->requestStop("case-end");
  }
}

// A tunnel that sends and hears nothing back: stale past 180 s, two soft steps 20 s apart, then
// a hard recovery every 20 s, and death at the first tick more than 300 s into the episode.
TEST_F(Watchdog, StaleEpisodeWalksSoftSoftHardThenDeath) {
  const auto t0 = clock_.Now();
  tunnel_->Set(t0, 1000, 1000);
  auto s = OpenWithShortCatalog();
  std::map<std::string, std::vector<int>> seen;  // event -> seconds at which it happened
  int kicks = 0, rehandshakes = 0, hards = 0;
  uint64_t tx = 1000;
  for (int sec = 5; sec <= 490 && !s->ended(); sec += 5) {
    tx += 100;
    tunnel_->Set(t0, 1000, tx);
    auto before = Phases().size();
    TickAt(*s, t0 + seconds(sec));
    auto phases = Phases();
    for (size_t i = before; i < phases.size(); ++i) {
      if (phases[i] == "recovering") {
        seen["recovering"].push_back(sec);
        break;
      }
    }
    if (tunnel_->kicks > kicks) seen["soft1"].push_back(sec);
    if (tunnel_->rehandshakes > rehandshakes) seen["soft2"].push_back(sec);
    int h = CountLogged("T4R-174: watchdog: hard-recover after 2 soft on de-1");
    if (h > hards) seen["hard"].push_back(sec);
    if (Logged("T4R-174: watchdog: stale since")) seen["death"].push_back(sec);
    kicks = tunnel_->kicks;
    rehandshakes = tunnel_->rehandshakes;
    hards = h;
  }
  ASSERT_FALSE(seen["recovering"].empty());
  EXPECT_EQ(seen["recovering"].front(), 185);
  EXPECT_EQ(seen["soft1"], std::vector<int>{185});
  EXPECT_EQ(seen["soft2"], std::vector<int>{205});
  ASSERT_GE(seen["hard"].size(), 2u);
  EXPECT_EQ(seen["hard"][0], 225);
  EXPECT_EQ(seen["hard"][1], 245);
  EXPECT_EQ(seen["death"], std::vector<int>{490});
  EXPECT_TRUE(
      Logged("T4R-174: watchdog: stale on de-1 [wg] (handshake 185s old, tx grows, rx "
             "stalled) → soft recovery 1/2"));
  EXPECT_TRUE(Logged("T4R-174: watchdog: stale since 305s, "));
  EXPECT_TRUE(Logged("T4R-174: watchdog: the tunnel is dead (no recovery in 305s) → stopping it"));
  auto st = engine_->State();
  EXPECT_EQ(st.phase, "failed");
  ASSERT_TRUE(st.failure);
  EXPECT_EQ(st.failure->outcome, "S_REKEY_FAILED");
  EXPECT_EQ(st.failure->text, "no recovery in 305s");
  EXPECT_EQ(tunnel_->closes, 1);
  // Each hard recovery closed its own attempt at the catalog step.
  auto attempts = Lines("attempt");
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts[0]["path_choice_reason"], "alt_entry_after_failover");
  EXPECT_EQ(attempts[0]["stage"], "catalog");
}

// Silence: the tunnel keeps sending and receiving, yet no handshake for more than 300 s
// awake gets a hard recovery, and the next one only more than 60 s after the last began.
TEST_F(Watchdog, SilenceAfter300sAwakeGetsAHardRecoverySpacedBy60s) {
  const auto t0 = clock_.Now();
  tunnel_->Set(t0, 1000, 1000);
  auto s = OpenWithShortCatalog();
  std::vector<int> silences;
  uint64_t n = 1000;
  for (int sec = 5; sec <= 375; sec += 5) {
    n += 100;
    tunnel_->Set(t0, n, n);
    int before = CountLogged("T4R-174: watchdog: no handshake for");
    TickAt(*s, t0 + seconds(sec));
    if (CountLogged("T4R-174: watchdog: no handshake for") > before) silences.push_back(sec);
  }
  EXPECT_EQ(silences, (std::vector<int>{305, 370}));
  EXPECT_TRUE(Logged(
      "T4R-174: watchdog: no handshake for 305s awake (handshake 305s old) and 6000 bytes sent "
      "since it, platform offline=false → hard recovery"));
  EXPECT_TRUE(Logged("T4R-174: watchdog: hard-recover: no handshake for 305s on de-1"));
  EXPECT_EQ(tunnel_->kicks, 0);
}

// A tunnel that sends nothing is idle, not stale: one line, and never a recovery.
TEST_F(Watchdog, IdleTunnelIsNotedOnceAndLeftAlone) {
  const auto t0 = clock_.Now();
  tunnel_->Set(t0, 1000, 1000);
  auto s = OpenWithShortCatalog();
  for (int sec = 5; sec <= 600; sec += 5) TickAt(*s, t0 + seconds(sec));
  EXPECT_EQ(CountLogged("T4R-174: watchdog: handshake "), 1);
  EXPECT_TRUE(Logged(
      "T4R-174: watchdog: handshake 305s old (305s awake) but nothing sent since it → idle, not "
      "stale; offline=false"));
  EXPECT_FALSE(Logged("T4R-174: watchdog: no handshake"));
  EXPECT_EQ(tunnel_->kicks, 0);
  EXPECT_EQ(Phases().size(), 0u);
}

// A failed connect and the socket read the session's attempt id from their own threads while a
// recovery replaces the attempt: each read sees a whole id, and the last one is the attempt the
// recovery closed. Under the thread sanitizer an unlocked read of the attempt is a race.
TEST_F(Watchdog, AttemptIDReadWhileARecoveryReplacesTheAttempt) {
  tunnel_->Set(clock_.Now(), 1000, 1000);
  auto s = OpenWithShortCatalog();
  clock_.Advance(seconds(200));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto id = s->attemptID();
      if (!id.empty() && id.size() != 32) ++torn;
    }
  });
  for (int i = 0; i < 3; ++i) s->hardRecover("test");
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  auto attempts = Lines("attempt");
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts.back()["attempt_id"], s->attemptID());
}

// For 12 s after a grace only the transmit mark moves; at 12 s the rules judge again.
TEST_F(Watchdog, GraceOf12s) {
  struct Case {
    int after;
    bool judged;
  } cases[] = {{11, false}, {12, true}};
  for (const auto& c : cases) {
    const auto t0 = clock_.Now();
    tunnel_->Set(t0 - seconds(200), 1000, 1000);
    auto s = Open();
    TickAt(*s, t0);
    s->grace();
    tunnel_->Set(t0 - seconds(200), 1000, 1100);
    TickAt(*s, t0 + seconds(c.after));
    EXPECT_EQ(WatchOf(*s).staleSince.time_since_epoch().count() != 0, c.judged) << c.after;
    EXPECT_EQ(Logged("T4R-174: watchdog: stale on de-1 [wg] (handshake " +
                     std::to_string(200 + c.after) + "s old"),
              c.judged)
        << c.after;
    s->requestStop("case-end");
    Settle();
  }
}

// A gap of more than 20 s between ticks is a sleep: the watch is rebased and a wake runs, and
// nothing else is judged in that tick. After the wake the old handshake is judged by the
// time since the wake, so the tunnel is not stale before 180 s have passed since it.
TEST_F(Watchdog, LateTickIsASleepNotStaleness) {
  struct Case {
    int gap;
    bool late;
  } cases[] = {{20, false}, {25, true}};
  for (const auto& c : cases) {
    const auto t0 = clock_.Now();
    const auto hs = t0 - seconds(200);
    tunnel_->Set(hs, 1000, 1000);
    auto s = Open();
    TickAt(*s, t0);
    tunnel_->Set(hs, 1000, 1100);
    const int rehandshakes = tunnel_->rehandshakes;
    TickAt(*s, t0 + seconds(c.gap));
    const std::string gap = "gap=" + std::to_string(c.gap) + "s";
    EXPECT_EQ(Logged("T4R-174: watchdog: tick " + gap +
                     " late → asleep, not stale: "
                     "stale_since=false soft=0 tx=1100 handshake_age=" +
                     std::to_string(200 + c.gap) + "s → clocks restarted"),
              c.late);
    EXPECT_EQ(Logged("T4R-174: wake (" + gap + "): "), c.late);
    // Not late: the tunnel is stale at once. Late: nothing but the wake, which forces a fresh
    // handshake because the last one is over 180 s old.
    EXPECT_EQ(WatchOf(*s).staleSince.time_since_epoch().count() != 0, !c.late) << c.gap;
    EXPECT_EQ(tunnel_->rehandshakes - rehandshakes, c.late ? 1 : 0);
    if (c.late) {
      EXPECT_TRUE(
          Logged("wake (gap=25s): tunnel on de-1 [wg], handshake 225s old → forcing a "
                 "fresh handshake"));
      EXPECT_TRUE(Logged("wake: handshake after sleep: true ("));
      const auto woke = t0 + seconds(c.gap);
      uint64_t tx = 1100;
      int stale_at = -1;
      for (int sec = 5; sec <= 200 && stale_at < 0; sec += 5) {
        tx += 100;
        tunnel_->Set(hs, 1000, tx);
        TickAt(*s, woke + seconds(sec));
        if (WatchOf(*s).staleSince.time_since_epoch().count() != 0) stale_at = sec;
      }
      EXPECT_EQ(stale_at, 185);
    }
    s->requestStop("case-end");
    Settle();
  }
}

// A wake forces a fresh handshake only when the last one is at least 180 s old.
TEST_F(Watchdog, WakeRehandshakesFrom180s) {
  struct Case {
    int age;
    int rehandshakes;
  } cases[] = {{179, 0}, {180, 1}};
  for (const auto& c : cases) {
    tunnel_->Set(clock_.Now() - seconds(c.age), 1000, 1000);
    auto s = Open();
    const int before = tunnel_->rehandshakes;
    s->onWake("platform");
    EXPECT_EQ(tunnel_->rehandshakes - before, c.rehandshakes) << c.age;
    EXPECT_TRUE(Logged("wake (platform): tunnel on de-1 [wg], handshake " + std::to_string(c.age) +
                       "s old → forcing a fresh handshake"));
    // The wake gives the grace and restarts the clocks.
    auto w = WatchOf(*s);
    EXPECT_EQ(w.wokeAt, clock_.Now());
    EXPECT_EQ(w.graceUntil, clock_.Now() + seconds(12));
    s->requestStop("case-end");
  }
  auto wakes = Lines("lifecycle");
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[0]["event"], "sleep-wake");
  EXPECT_EQ(wakes[0]["reason"], "platform");
}

// The catalog check: a node gone from the catalog or changed in it forces a hard recovery at
// the next tick; an unchanged node is left alone.
TEST_F(Watchdog, CatalogCheckForcesHardRecoveryWhenTheNodeLeftOrChanged) {
  const std::string other_key =
      base::Base64Encode(contract::testing::KeyPair::Generate().public_key);
  struct Case {
    std::string name;
    std::vector<OrderedJson> nodes;
    std::string line, force;
  } cases[] = {
      {"left",
       {NodeJson("de-2", "de", {51820}, node_key_)},
       "T4R-174: catalog v2 no longer has de-1 → moving to another node of de now",
       "node de-1 left the catalog"},
      {"key",
       {NodeJson("de-1", "de", {51820, 443}, other_key),
        NodeJson("de-2", "de", {51820}, node_key_)},
       "T4R-174: catalog v2 changed de-1 (key_changed=true) → re-walking the ladder on it",
       "node de-1 changed in the catalog"},
      {"port",
       {NodeJson("de-1", "de", {51821}, node_key_), NodeJson("de-2", "de", {51820}, node_key_)},
       "T4R-174: catalog v2 changed de-1 (key_changed=false) → re-walking the ladder on it",
       "node de-1 changed in the catalog"},
      {"same",
       {NodeJson("de-1", "de", {51820, 443}, node_key_),
        NodeJson("de-2", "de", {51820}, node_key_)},
       "catalog check (periodic): de-1 unchanged in v2",
       ""},
  };
  for (auto& c : cases) {
    SetCatalog(1, {NodeJson("de-1", "de", {51820, 443}, node_key_),
                   NodeJson("de-2", "de", {51820}, node_key_)});
    engine_.reset();
    {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      std::filesystem::create_directories(dir_);
    }
    tunnel_ = std::make_shared<FakeTunnel>();
    tunnel_->Set(clock_.Now(), 1000, 1000);
    auto s = Open();
    SetCatalog(2, c.nodes);
    s->checkCatalog(base::Context::Background(), "periodic");
    EXPECT_TRUE(Logged(c.line)) << c.name;
    EXPECT_EQ(WatchOf(*s).forceHard, c.force) << c.name;
    if (c.name == "left") {
      // The next tick runs the hard recovery; its node list starts with the other candidates.
      TickAt(*s, clock_.Now() + seconds(5));
      EXPECT_TRUE(
          Logged("T4R-174: watchdog: node de-1 left the catalog on de-1 → re-reading the "
                 "catalog and walking the ladder again"));
      EXPECT_TRUE(Logged("watchdog: recovered on de-2:51820 [wg]"));
      auto st = engine_->State();
      EXPECT_EQ(st.phase, "connected");
      EXPECT_EQ(st.node_id, "de-2");
      EXPECT_EQ(s->current().node.id, "de-2");
      EXPECT_TRUE(WatchOf(*s).forceHard.empty());
    }
    s->requestStop("case-end");
    Settle();
  }
}

// A forced hard recovery waits out the grace, and a hard recovery asked for while another runs
// does nothing.
TEST_F(Watchdog, ForcedHardWaitsForGraceAndOneHardRunsAtATime) {
  tunnel_->Set(clock_.Now(), 1000, 1000);
  auto s = Open();
  s->grace();
  s->forceHard("test");
  TickAt(*s, clock_.Now() + seconds(5));
  EXPECT_FALSE(Logged("T4R-174: watchdog: test on de-1"));
  EXPECT_EQ(WatchOf(*s).forceHard, "test");
  SessionInternals::setHardRunning(*s, true);
  s->hardRecover("second");
  EXPECT_FALSE(Logged("T4R-174: watchdog: second on de-1"));
  TickAt(*s, clock_.Now() + seconds(10));
  EXPECT_EQ(WatchOf(*s).forceHard, "test") << "waits while a hard recovery runs";
  SessionInternals::setHardRunning(*s, false);
  TickAt(*s, clock_.Now() + seconds(5));
  EXPECT_TRUE(Logged("T4R-174: watchdog: test on de-1"));
}

// --- node leave ---

class Leave : public SessionFixture {
 protected:
  // A session on de-1, which catalog v2 tags "leave"; de-2 is the target.
  void SetUp() override {
    SessionFixture::SetUp();
    tunnel_->Set(clock_.Now(), 1000, 1000);
    s_ = Open();
    SetCatalog(2, {NodeJson("de-1", "de", {51820, 443}, node_key_, {"leave"}),
                   NodeJson("de-2", "de", {51821}, node_key_)});
    cat_ = Refresh();
    answering_ = {"192.0.2.10:51821"};
  }
  // Runs one leave, getting it past its random delay.
  void RunLeave(const std::function<void()>& in_quiet_window) {
    const int base = clock_.SleepCalls();
    std::thread t([&] { s_->leave(base::Context::Background(), cat_, NodeOf(*cat_, "de-1")); });
    if (WaitSleeping(base, 1)) {
      clock_.Advance(seconds(120));
      if (WaitSleeping(base, 2)) in_quiet_window();
    }
    t.join();
  }
  std::shared_ptr<Session> s_;
  std::shared_ptr<const catalog::Catalog> cat_;
};

// A window with less than 20,480 bytes of traffic is quiet; one with 20,480 is not.
TEST_F(Leave, QuietWindowIsUnder20480Bytes) {
  struct Case {
    uint64_t bytes;
    bool quiet;
  } cases[] = {{20'479, true}, {20'480, false}};
  for (const auto& c : cases) {
    const int replaces = tunnel_->replaces;
    RunLeave([&] {
      const int base = clock_.SleepCalls();
      auto st = tunnel_->Stats();
      tunnel_->Set(st.LastHandshake, st.RxBytes + c.bytes / 2, st.TxBytes + c.bytes - c.bytes / 2);
      clock_.Advance(seconds(10));
      if (!c.quiet) {
        // Another window follows, and the tunnel has not moved yet.
        ASSERT_TRUE(WaitSleeping(base, 1));
        EXPECT_EQ(tunnel_->replaces, replaces);
        clock_.Advance(seconds(10));
      }
    });
    EXPECT_EQ(tunnel_->replaces, replaces + 1) << c.bytes;
    // Back to de-1 for the next case.
    SessionInternals::setNode(*s_, NodeOf(*cat_, "de-1"));
  }
  EXPECT_EQ(CountLogged("leave: from=de-1 to=de-2 result=ok gap="), 2);
  EXPECT_EQ(engine_->State().node_id, "de-2");
  auto switches = Lines("lifecycle");
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0]["event"], "node-switch");
  EXPECT_TRUE(switches[0]["reason"].get<std::string>().starts_with(
      "leave from=de-1 to=de-2 result=ok gap_ms="));
}

// Three failed moves on one catalog version stop the leave until the catalog changes.
TEST_F(Leave, ThreeFailedMovesPerCatalogVersion) {
  answering_.clear();
  for (int i = 0; i < 3; ++i) RunLeave([&] { clock_.Advance(seconds(10)); });
  EXPECT_EQ(CountLogged("leave: from=de-1 to=de-2 result=rollback gap=0ms"), 3);
  const int base = clock_.SleepCalls();
  s_->leave(base::Context::Background(), cat_, NodeOf(*cat_, "de-1"));
  EXPECT_EQ(clock_.SleepCalls(), base) << "no fourth try on v2";
  EXPECT_TRUE(
      Logged("leave: 3 failed moves on catalog v2 → not trying again until the catalog changes"));

  SetCatalog(3, {NodeJson("de-1", "de", {51820, 443}, node_key_, {"leave"}),
                 NodeJson("de-2", "de", {51821}, node_key_)});
  cat_ = Refresh();
  answering_ = {"192.0.2.10:51821"};
  RunLeave([&] { clock_.Advance(seconds(10)); });
  EXPECT_TRUE(Logged("leave: from=de-1 to=de-2 result=ok gap="));
}

// A leave with nowhere to go reports it once per catalog version.
TEST_F(Leave, NoCandidateIsReportedOncePerVersion) {
  for (int version : {4, 4, 5}) {
    SetCatalog(version, {NodeJson("de-1", "de", {51820}, node_key_, {"leave"}),
                         NodeJson("de-2", "de", {51821}, node_key_, {"leave"})});
    cat_ = Refresh();
    s_->leave(base::Context::Background(), cat_, NodeOf(*cat_, "de-1"));
  }
  EXPECT_EQ(CountLogged("leave: from=de-1 to=- result=no-candidate gap=0ms"), 2);
  EXPECT_EQ(tunnel_->replaces, 0);
}

// The catalog check starts the leave of a node tagged "leave"; a second check while the
// first leave waits for its delay returns at once.
TEST_F(Leave, CatalogCheckStartsOneLeave) {
  const int base = clock_.SleepCalls();
  std::thread first([&] { s_->checkCatalog(base::Context::Background(), "periodic"); });
  ASSERT_TRUE(WaitSleeping(base, 1));
  s_->checkCatalog(base::Context::Background(), "periodic");
  EXPECT_EQ(clock_.SleepCalls(), base + 1);
  EXPECT_EQ(CountLogged("leave: de-1 is tagged `leave` in catalog v2 → moving to de-2"), 1);
  s_->requestStop("test-end");
  first.join();
  EXPECT_EQ(tunnel_->replaces, 0);
}

}  // namespace
}  // namespace kelbo::core::testing
