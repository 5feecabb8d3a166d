// The home screen's rules as tables: what the holder knows in, what the person is shown or
// what happens next out.
#include "kelbo/presentation/home/home_rules.h"

#include <gtest/gtest.h>

namespace kelbo::app::home_rules {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using S = VpnConnectionState;
using Wall = toolkit::AppClock::WallTime;

// An error the repository is still retrying comes out as connecting and asks for the grace to
// start; with errorNow set, the same report is shown as it is. The dial settles on connected, on
// disconnected and on an error to show now, so a held-back error has to leave it open.
TEST(HomeRules, AnErrorIsHeldBackWhileTheRepositoryRetries) {
  struct Case {
    const char* name;
    S reported;
    bool errorNow;
    ErrorHold want;
    bool settlesDial;
  } cases[] = {
      {"error while retrying reads as connecting",
       S::error,
       false,
       {.shown = S::connecting, .startGrace = true},
       false},
      {"error to show now is shown", S::error, true, {.shown = S::error}, true},
      {"connected ends a running grace",
       S::connected,
       false,
       {.shown = S::connected, .endGrace = true},
       true},
      {"connected ends it even after an error shown",
       S::connected,
       true,
       {.shown = S::connected, .endGrace = true},
       true},
      {"connecting passes, the grace runs on",
       S::connecting,
       false,
       {.shown = S::connecting},
       false},
      {"disconnecting passes", S::disconnecting, false, {.shown = S::disconnecting}, false},
      {"disconnected passes and ends the dial",
       S::disconnected,
       false,
       {.shown = S::disconnected},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rules get the same two inputs, so a row also pins that they agree: where the error is
    // hidden as connecting, the dial must still count as running, and where it is shown the dial
    // is over.
    EXPECT_EQ(HoldBackError(c.reported, c.errorNow), c.want);
    EXPECT_EQ(DialSettles(c.reported, c.errorNow), c.settlesDial);
  }
}

// When the grace runs out, the state shown at that moment decides. Even disconnected lets the
// error through; connected alone holds it back, because the retry has worked by then.
TEST(HomeRules, TheGraceSurfacesTheErrorUnlessTheTunnelIsUp) {
  for (S shown : {S::connecting, S::disconnected, S::disconnecting, S::error}) {
    EXPECT_TRUE(GraceSurfacesError(shown)) << name(shown);
  }
  EXPECT_FALSE(GraceSurfacesError(S::connected));
}

// The hold left is 3 s minus the time since the disconnect was seen starting, and it is empty, not
// zero, once nothing is left. A caller can therefore take a value as time still to wait.
TEST(HomeRules, ADisconnectIsShownForTheMinimumTime) {
  const toolkit::Duration t0 = seconds(100);
  struct Case {
    const char* name;
    std::optional<toolkit::Duration> startedAt;
    toolkit::Duration now;
    std::optional<toolkit::Duration> want;
  } cases[] = {
      {"no disconnect seen starting: nothing to hold", std::nullopt, t0, std::nullopt},
      {"down at once: the whole minimum", t0, t0, seconds(3)},
      {"down after 1.2 s: the rest", t0, t0 + milliseconds(1200), milliseconds(1800)},
      {"down after 2.999 s: one millisecond", t0, t0 + milliseconds(2999), milliseconds(1)},
      {"down at exactly the minimum: no hold", t0, t0 + seconds(3), std::nullopt},
      {"down later: no hold", t0, t0 + seconds(10), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Traced at 1.2 s: 3000 - 1200 leaves 1800 ms. At 2999 ms one millisecond is left, and at 3000
    // ms the remainder is 0, which must come back empty.
    EXPECT_EQ(DisconnectHoldLeft(c.startedAt, c.now), c.want);
  }
  // The start has to outlive the disconnecting state, since the hold is worked out once the tunnel
  // is down. The other three states drop it, so that the next disconnect is measured from its own
  // start.
  EXPECT_TRUE(KeepsDisconnectStart(S::disconnecting));
  EXPECT_TRUE(KeepsDisconnectStart(S::disconnected));
  for (S shown : {S::connecting, S::connected, S::error}) {
    EXPECT_FALSE(KeepsDisconnectStart(shown)) << name(shown);
  }
}

// Alerts are due again 5 s after the last one, with the limit itself included: 4999 ms is too
// early and 5000 ms is enough.
TEST(HomeRules, ErrorAlertsAreSpacedOut) {
  const toolkit::Duration t0 = seconds(50);
  struct Case {
    const char* name;
    // Empty before the first alert, and then one is due whatever the time.
    std::optional<toolkit::Duration> last;
    toolkit::Duration now;
    bool want;
  } cases[] = {
      {"the first alert", std::nullopt, t0, true},
      {"right after the last", t0, t0, false},
      {"4.999 s after", t0, t0 + milliseconds(4999), false},
      {"exactly 5 s after", t0, t0 + seconds(5), true},
      {"long after", t0, t0 + seconds(60), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorAlertDue(c.last, c.now), c.want);
  }
}

// Offline is set by a failure at the offline stage or by lost interfaces, whichever is there. The
// redial needs that and the wish to be connected; a failure at the node stage with the network up
// arms nothing.
TEST(HomeRules, TheRedialWaitsForTheNetworkOnlyWhenTheErrorCameFromIt) {
  const VpnFailure offline(VpnFailureStage::offline, "", "", "offline");
  const VpnFailure node(VpnFailureStage::node, "", "", "node");
  struct Case {
    const char* name;
    std::optional<VpnFailure> failure;
    // The two flags act on different parts of the answer. Lost interfaces set offline and rule out
    // an immediate check, even beside a node failure; wanted decides whether redial is set along
    // with offline.
    bool interfacesLost, wanted;
    RedialArming want;
  } cases[] = {
      {"offline failure, interfaces up: check now",
       offline,
       false,
       true,
       {.offline = true, .redial = true, .checkNow = true}},
      {"interfaces lost: wait for them to come back",
       node,
       true,
       true,
       {.offline = true, .redial = true, .checkNow = false}},
      {"no failure but interfaces lost",
       std::nullopt,
       true,
       true,
       {.offline = true, .redial = true}},
      {"offline but turned off meanwhile", offline, false, false, {.offline = true}},
      {"a server failure is no reason to redial", node, false, true, {}},
      {"no failure, network up", std::nullopt, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArmRedial(c.failure, c.interfacesLost, c.wanted), c.want);
  }
}

// A redial is first tested for reasons to drop it, and the network check then decides between
// dialling, checking again and waiting.
TEST(HomeRules, ARedialCheckDropsOrGoesOn) {
  struct Drop {
    S shown;
    bool wanted, hasServer;
    // Empty means the redial goes on; otherwise it is the reason for dropping it.
    std::optional<std::string> want;
  } drops[] = {
      {S::error, true, true, std::nullopt},
      {S::connected, true, true, "the tunnel is connected now"},
      {S::connecting, false, false, "the tunnel is connecting now"},
      {S::error, false, true, "the tunnel was turned off meanwhile"},
      {S::error, false, false, "the tunnel was turned off meanwhile"},
      {S::error, true, false, "there is no server to redial"},
  };
  for (const auto& d : drops) {
    // The order of the tests shows where several reasons hold at once. Connecting, not wanted and
    // without a server gives the connecting text, so the state comes first; error, not wanted and
    // without a server gives the turned-off text, so the wish comes before the server.
    EXPECT_EQ(RedialDropReason(d.shown, d.wanted, d.hasServer), d.want)
        << name(d.shown) << " wanted=" << d.wanted << " server=" << d.hasServer;
  }
  // Online gives reconnect with n at 1 and at 5 alike. Offline, 4 still gives another check, while
  // 5 stops the checks until the network changes.
  struct Check {
    bool online;
    int n;
    RedialVerdict want;
  } checks[] = {
      {true, 1, RedialVerdict::reconnect},
      {true, 5, RedialVerdict::reconnect},
      {false, 1, RedialVerdict::checkAgain},
      {false, 4, RedialVerdict::checkAgain},
      {false, 5, RedialVerdict::waitForNetworkChange},
  };
  for (const auto& c : checks) {
    EXPECT_EQ(AfterRedialCheck(c.online, c.n), c.want) << "online=" << c.online << " n=" << c.n;
  }
}

// One probe moves a small state machine on: a miss adds one, the second miss in a row marks the
// loss, and a probe that gets through resets everything. The flags lostNow and regained mark the
// change itself, so each is set in one step and not in those that follow.
TEST(HomeRules, ATunnelThatCarriesNothingReadsAsNoInternetAfterTwoMissedProbes) {
  struct Case {
    const char* name;
    // The watch is the state before the probe, and next in the expected step is what to hand in
    // with the following one. Rows two to five form such a chain, with misses going 0, 1, 2, 3 and
    // back to 0.
    ReachWatch watch;
    bool reaches;
    ReachStep want;
  } cases[] = {
      {"a probe gets through", {}, true, {.next = {}}},
      {"one miss proves nothing", {}, false, {.next = {.misses = 1}}},
      {"the second miss in a row",
       {.misses = 1},
       false,
       {.next = {.misses = 2, .lost = true}, .lostNow = true}},
      {"further misses say it once",
       {.misses = 2, .lost = true},
       false,
       {.next = {.misses = 3, .lost = true}}},
      {"a probe through after the loss",
       {.misses = 3, .lost = true},
       true,
       {.next = {}, .regained = true}},
      {"a probe through between misses restarts the count", {.misses = 1}, true, {.next = {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AfterReachProbe(c.watch, c.reaches), c.want);
  }
  // Either argument alone is enough for no internet; only both false gives a working connection.
  EXPECT_FALSE(NoInternet(false, false));
  EXPECT_TRUE(NoInternet(true, false));
  EXPECT_TRUE(NoInternet(false, true));
  EXPECT_TRUE(NoInternet(true, true));
}

// Time is taken from the wall clock each time and not added up, so ticks lost during a suspend
// don't matter. A clock set back behind the start is cut off at 0 instead of giving a negative
// time.
TEST(HomeRules, TheSessionClockCountsFromTheStoredStart) {
  const Wall t0 = Wall{} + seconds(1'700'000'000);
  struct Case {
    const char* name;
    std::optional<Wall> started;
    Wall now;
    int64_t shown;
    int64_t wantSeconds, wantTick;
  } cases[] = {
      {"no start stored: 0, and the tick counts on", std::nullopt, t0, 41, 0, 42},
      {"just started", t0, t0, 0, 0, 0},
      {"part seconds are cut", t0, t0 + milliseconds(2999), 0, 2, 2},
      {"after a suspend the tick jumps to the truth", t0, t0 + seconds(3600), 12, 3600, 3600},
      {"a wall clock set back shows 0", t0, t0 - seconds(30), 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionSeconds(c.started, c.now), c.wantSeconds);
    // The number already shown counts only while no start is stored: 41 becomes 42. With a start
    // it is ignored, so 12 jumps to 3600, and 5 falls to 0 when the clock was set back.
    EXPECT_EQ(SessionTick(c.started, c.now, c.shown), c.wantTick);
  }
  // Disconnecting doesn't end the session: it runs until the tunnel is down or has failed.
  EXPECT_TRUE(SessionEnds(S::disconnected));
  EXPECT_TRUE(SessionEnds(S::error));
  for (S shown : {S::connecting, S::connected, S::disconnecting}) {
    EXPECT_FALSE(SessionEnds(shown)) << name(shown);
  }
}

// The answer hangs on three things: whether an update is available, whether it has a build number,
// and whether that build was the one offered. With nothing newer the answer is none, even if the
// same build was offered before.
TEST(HomeRules, AnUpdateIsOfferedOncePerBuild) {
  // The version text is the same in every row, so the build number alone tells one update from
  // another: 230 offered against 240 is a new offer, 240 against 240 is not.
  auto status = [](bool available, int64_t build) {
    UpdateStatus s;
    s.available = available;
    s.latestBuild = build;
    s.latestVersion = "2.4.0";
    return s;
  };
  struct Case {
    const char* name;
    UpdateStatus status;
    std::optional<int64_t> offered;
    UpdateOffer want;
  } cases[] = {
      {"nothing newer", status(false, 240), std::nullopt, UpdateOffer::none},
      {"no build number to remember", status(true, 0), std::nullopt, UpdateOffer::none},
      {"never offered", status(true, 240), std::nullopt, UpdateOffer::offer},
      {"an older build was offered", status(true, 240), 230, UpdateOffer::offer},
      {"this build was offered", status(true, 240), 240, UpdateOffer::alreadyOffered},
      {"offered, then nothing newer", status(false, 240), 240, UpdateOffer::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OfferUpdate(c.status, c.offered), c.want);
  }
}

}  // namespace
}  // namespace kelbo::app::home_rules
