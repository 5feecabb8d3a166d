// The watchdog's decision as a table: a watch state, the tunnel's counters and the tick's
// time in, the actions and the next state out.
#include "kelbo-engine/core/watch_rules.h"

#include <gtest/gtest.h>

namespace kelbo::core {
namespace {

using std::chrono::seconds;
using Kind = WatchAction::Kind;
using Time = Watch::Time;

// Must lie well past the epoch, which means "not set": the cases subtract up to 700 s from it and
// still need a set time.
const Time kT0 = Time{} + seconds(1'000'000);

TunnelStats Stats(int handshake_age_s, uint64_t rx, uint64_t tx, Time now) {
  TunnelStats st;
  // A negative age leaves the handshake at the epoch, which reads as no handshake yet.
  if (handshake_age_s >= 0) st.LastHandshake = now - seconds(handshake_age_s);
  st.RxBytes = rx;
  st.TxBytes = tx;
  return st;
}

// A watch that saw the previous tick 5 s ago with counters 1000/1000 and the handshake of
// `st`, so that only what changed since then is judged.
Watch Seen(const TunnelStats& st, Time now) {
  Watch w;
  // Five seconds is within the 20 s limit, so a case is not taken for a sleep unless it moves this
  // time back.
  w.lastTick = now - seconds(5);
  w.lastRx = 1000;
  w.lastTx = 1000;
  // Without this the tick would see a new handshake and move the mark to the current total, and
  // nothing would count as sent since.
  w.hsSeen = st.LastHandshake;
  w.txMark = 1000;
  return w;
}

std::vector<Kind> Kinds(const WatchStep& s) {
  std::vector<Kind> k;
  // Order is kept, so the expected lists also fix the sequence in which actions are emitted.
  for (const auto& a : s.actions) k.push_back(a.kind);
  return k;
}

// Each row changes as little as it can to reach one rule, and many sit right at a limit: 149
// against 150 s, 119 against 120 s, 301 against 300 s. The counters start at 1000, so a value of
// 2000 means growth since the last tick and 1000 means none.
TEST(WatchRules, OneTickFromATypicalState) {
  struct Case {
    const char* name;
    int age;  // handshake age in s, -1: none
    uint64_t rx, tx;
    std::function<void(Watch&)> tweak;
    std::vector<Kind> want;
  } cases[] = {
      {"fresh handshake, traffic both ways", 10, 2000, 2000, nullptr, {}},
      {"149 s is healthy", 149, 1000, 2000, nullptr, {}},
      {"150 s and sending: suspicion only", 150, 1000, 2000, nullptr, {Kind::kSuspicion}},
      {"suspicion waits 120 s between catalog reads",
       150,
       1000,
       2000,
       [](Watch& w) { w.lastCatalog = kT0 - seconds(119); },
       {}},
      {"181 s, tx grows, rx stalled: recovering and soft step 1",
       181,
       1000,
       2000,
       nullptr,
       {Kind::kSuspicion, Kind::kRecovering, Kind::kSoftStep}},
      {"rx grew: not stale", 181, 2000, 2000, nullptr, {Kind::kSuspicion}},
      {"soft steps 20 s apart",
       200,
       1000,
       2000,
       [](Watch& w) {
         w.staleSince = kT0 - seconds(10);
         w.soft = 1;
         // One second short of the 20 s spacing, so no step is due. The catalog time set to now
         // silences the suspicion that growing traffic would otherwise raise.
         w.lastRecover = kT0 - seconds(19);
         w.lastCatalog = kT0;
       },
       {}},
      {"after two soft steps comes a hard one",
       200,
       1000,
       2000,
       [](Watch& w) {
         w.staleSince = kT0 - seconds(40);
         w.soft = 2;
         // Exactly 20 s is enough, since the spacing is inclusive. With two soft steps already
         // taken, the next one is hard.
         w.lastRecover = kT0 - seconds(20);
         w.lastCatalog = kT0;
       },
       {Kind::kHardAfterSoft}},
      {"no step while a hard recovery runs",
       200,
       1000,
       2000,
       [](Watch& w) {
         w.staleSince = kT0 - seconds(40);
         // No earlier recovery time is set, so a step would be due at once; this flag alone holds
         // it back.
         w.hardRunning = true;
         w.lastCatalog = kT0;
       },
       {}},
      {"silent past 300 s while sending, tx flat: hard recovery",
       301,
       1000,
       1000,
       [](Watch& w) { w.txMark = 500; },
       {Kind::kHardSilent}},
      {"silent but nothing sent: idle noted once", 301, 1000, 1000, nullptr, {Kind::kIdle}},
      {"idle already noted", 301, 1000, 1000, [](Watch& w) { w.idleNoted = true; }, {}},
      {"stale for more than 300 s: death",
       400,
       1000,
       2000,
       [](Watch& w) {
         w.staleSince = kT0 - seconds(301);
         w.soft = 2;
         // Five seconds since the last step keeps the hard recovery out of the list, leaving the
         // 301 s episode to give death alone.
         w.lastRecover = kT0 - seconds(5);
         w.lastCatalog = kT0;
       },
       {Kind::kDeath}},
      {"within the grace nothing is judged",
       400,
       1000,
       2000,
       [](Watch& w) { w.graceUntil = kT0 + seconds(1); },
       {}},
      {"a forced hard recovery goes first",
       10,
       1000,
       2000,
       [](Watch& w) { w.forceHard = "node retired"; },
       {Kind::kForcedHard}},
      {"healthy again after a stale episode",
       10,
       2000,
       2000,
       [](Watch& w) {
         w.staleSince = kT0 - seconds(30);
         // The episode start is what triggers the healthy action; a fresh handshake without one
         // gives no action, as in the first row.
         w.soft = 1;
       },
       {Kind::kHealthy}},
      {"a tick more than 20 s late is a sleep",
       400,
       1000,
       2000,
       [](Watch& w) { w.lastTick = kT0 - seconds(21); },
       {Kind::kAsleep}},
      {"no handshake yet, sending, long after a wake: hard",
       -1,
       1000,
       1000,
       [](Watch& w) {
         // With no handshake, the time since the wake stands in for its age: 301 s is past the
         // silent limit.
         w.wokeAt = kT0 - seconds(301);
         // The total of 1000 is above this mark, so bytes count as sent although the counter did
         // not grow in this tick.
         w.txMark = 500;
       },
       {Kind::kHardSilent}},
  };
  for (const auto& c : cases) {
    const TunnelStats st = Stats(c.age, c.rx, c.tx, kT0);
    Watch w = Seen(st, kT0);
    // Runs after Seen so that a row can override the defaults; rows with nullptr hold an empty
    // function, which must not be called.
    if (c.tweak) c.tweak(w);
    EXPECT_EQ(Kinds(DecideWatch(w, st, kT0)), c.want) << c.name;
  }
}

TEST(WatchRules, ActionsCarryWhatTheirLinesSay) {
  const TunnelStats st = Stats(181, 1000, 2000, kT0);
  auto step = DecideWatch(Seen(st, kT0), st, kT0);
  // Stops the test before the indexing below if an action is missing. The three are suspicion,
  // recovering and soft step, in that order.
  ASSERT_EQ(step.actions.size(), 3u);
  EXPECT_EQ(step.actions[0], (WatchAction{.kind = Kind::kSuspicion, .ageS = 181}));
  EXPECT_EQ(step.actions[2], (WatchAction{.kind = Kind::kSoftStep, .step = 1, .ageS = 181}));
  EXPECT_EQ(step.next.soft, 1);
  // The episode, the recovery spacing and the catalog spacing all start from this one tick.
  EXPECT_EQ(step.next.staleSince, kT0);
  EXPECT_EQ(step.next.lastRecover, kT0);
  EXPECT_EQ(step.next.lastCatalog, kT0);

  Watch silent = Seen(st, kT0);
  silent.txMark = 400;
  const TunnelStats flat = Stats(301, 1000, 1000, kT0);
  // The watch was built from the 181 s handshake. Left so, the 301 s one would look new, the mark
  // would jump from 400 to 1000 and no bytes would count as sent.
  silent.hsSeen = flat.LastHandshake;
  auto hard = DecideWatch(silent, flat, kT0);
  ASSERT_EQ(hard.actions.size(), 1u);
  // The total of 1000 less the mark of 400.
  EXPECT_EQ(hard.actions[0].sent, 600u);
  EXPECT_EQ(hard.actions[0].reason, "hard-recover: no handshake for 301s");
}

// The decision touches only the state it returns: the caller's copy is unchanged, so a
// caller that drops the step has changed nothing.
TEST(WatchRules, TheInputStateIsLeftAlone) {
  const TunnelStats st = Stats(181, 1000, 2000, kT0);
  const Watch before = Seen(st, kT0);
  Watch copy = before;
  (void)DecideWatch(copy, st, kT0);
  EXPECT_EQ(copy.soft, before.soft);
  EXPECT_EQ(copy.lastTick, before.lastTick);
}

// Counters that go backwards (a new device) restart the marks instead of reading as a
// huge amount sent.
TEST(WatchRules, CountersThatWentBackwardsRestartTheMarks) {
  // Both totals lie below what the watch remembers, as after a device restart. The marks fall to
  // 20, so nothing has grown or been sent since, and a 301 s handshake then reads as idle rather
  // than silent.
  const TunnelStats st = Stats(301, 10, 20, kT0);
  Watch w = Seen(st, kT0);
  w.txMark = 5000;
  w.lastTx = 5000;
  auto step = DecideWatch(w, st, kT0);
  EXPECT_EQ(step.next.txMark, 20u);
  EXPECT_EQ(Kinds(step), std::vector<Kind>{Kind::kIdle});
}

// A sleep restarts the clocks: a stale episode in progress is forgotten.
TEST(WatchRules, ASleepRestartsTheClocks) {
  const TunnelStats st = Stats(400, 1000, 3000, kT0);
  Watch w = Seen(st, kT0);
  // The 600 s gap is measured from here, not from the start of the episode or the handshake.
  w.lastTick = kT0 - seconds(600);
  w.staleSince = kT0 - seconds(700);
  w.soft = 2;
  auto step = DecideWatch(w, st, kT0);
  ASSERT_EQ(step.actions.size(), 1u);
  // The sleep ends the tick, so neither the 700 s episode nor the 400 s handshake yields an action
  // of its own.
  EXPECT_EQ(step.actions[0].reason, "gap=600s");
  // These are the values from before the restart, while the checks after it look at the state that
  // replaced them.
  EXPECT_EQ(step.actions[0].detail,
            "stale_since=true soft=2 tx=3000 handshake_age=400s → clocks restarted");
  EXPECT_EQ(step.next.wokeAt, kT0);
  EXPECT_EQ(step.next.soft, 0);
  // The mark moves to the current total, so bytes sent before the wake cannot make the tunnel look
  // unanswered afterwards.
  EXPECT_EQ(step.next.txMark, 3000u);
}

}  // namespace
}  // namespace kelbo::core
