/*
 * Drives a HomeCubit from outside. A test sets what repo, net and prefs will answer, opens the
 * cubit, then pushes tunnel states or taps and moves the clock with advance(). It checks the state
 * shown, the log and the calls that reached the repository. Time limits are tried just below and
 * exactly at their value. One-shot prompts are counted over the emitted states, because they are
 * already gone from the final one. The last test gets its cubits from the service locator instead
 * of the fixture.
 */
#include "kelbo/presentation/home/home_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/app/di/setup_service_locator.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/home/home_test_fixture.h"
#include "kelbo/presentation/killswitch/kill_switch_cubit.h"
#include "kelbo/toolkit/http_client.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using testing::HomeFixture;

class HomeCubitTest : public HomeFixture {};

TEST(HomeStateTest, CopiesKeepFieldsButNotTheUpdateOfferAndClearOnlyWhenAsked) {
  const VpnServer fr = VpnServer::fromIso("FR");
  HomeState s = HomeState{}.copyWith({.selectedServer = fr,
                                      .noInternet = NoInternetPrompt::onOpen,
                                      .updateAvailable = UpdateStatus{false, true, 9, "v", "u"},
                                      .failure = VpnFailure(VpnFailureStage::dns, "", "", "")});
  // Without this check the next EXPECT_FALSE could pass merely because the offer was never set.
  ASSERT_TRUE(s.updateAvailable);
  const HomeState next = s.copyWith({.sessionSeconds = 5});
  EXPECT_FALSE(next.updateAvailable);
  EXPECT_EQ(next.selectedServer, fr);
  EXPECT_EQ(next.noInternet, NoInternetPrompt::onOpen);
  EXPECT_TRUE(next.failure);
  EXPECT_EQ(next.sessionSeconds, 5);
  // An absent field means "keep", so it cannot also mean "set to none"; emptying an optional field
  // takes its own flag.
  const HomeState cleared =
      next.copyWith({.clearFailure = true, .clearNoInternet = true, .clearSwitchPrompt = true});
  EXPECT_FALSE(cleared.failure);
  EXPECT_FALSE(cleared.noInternet);
  EXPECT_EQ(cleared.selectedServer, fr) << "the selection never goes back to none";
}

// ---- Start ----

TEST_F(HomeCubitTest, StartSeedsTheStateLoadsServersAndRestoresTheSelection) {
  // Both values are set before open(), because the start reads them. JP is stored since a start
  // with no stored server ends on FR, which would hide a failed restore.
  prefs->setSelectedServer(jp.id()).ignore();
  repo->last = VS::connecting;
  open();
  EXPECT_TRUE(started.isDone());
  EXPECT_TRUE(logHas("T4R-85: Home seeding initial tunnel state=connecting"));
  EXPECT_EQ(status(), VS::connecting);
  EXPECT_EQ(repo->syncs, 1);
  EXPECT_EQ(state().servers.size(), 3u);
  ASSERT_TRUE(state().selectedServer);
  EXPECT_EQ(*state().selectedServer, jp);
  EXPECT_EQ(noInternetPrompts(NoInternetPrompt::onOpen), 0);
}

TEST_F(HomeCubitTest, NoNetworkOnArrivalAsksAndTheRecheckLoadsOrAsksAgain) {
  net.arrives = false;
  repo->fetchError = std::make_exception_ptr(std::runtime_error("no daemon"));
  open();
  EXPECT_TRUE(logHas("loadServers failed: no daemon"));
  EXPECT_EQ(noInternetPrompts(NoInternetPrompt::onOpen), 1);
  EXPECT_TRUE(logHas("Home gate: no internet (onOpen)"));
  EXPECT_FALSE(state().noInternet) << "a one-shot is cleared at once";

  net.connection = false;
  run(cubit->recheckConnection());
  // The count runs over the states since open(), so 2 means one more prompt from this recheck.
  EXPECT_EQ(noInternetPrompts(NoInternetPrompt::onOpen), 2);

  net.connection = true;
  repo->fetchError = nullptr;
  run(cubit->recheckConnection());
  EXPECT_EQ(state().servers.size(), 3u);
}

TEST_F(HomeCubitTest, ListStillEmptyWhenTheNetworkArrivesIsReadAgain) {
  repo->fetchError = std::make_exception_ptr(std::runtime_error("not yet"));
  net.arrives = true;
  // The first read fails; by the time the network has answered, the daemon has its catalog.
  cubit = std::make_shared<HomeCubit>(repo, prefs, std::make_shared<AnalyticsService>(), [&] {
    // Only waitForConnection is replaced. Its answer is what makes the catalog readable, so a
    // cubit that read the list just once, before the network answered, would stay empty.
    auto p = net.ports();
    p.waitForConnection = [this] {
      repo->fetchError = nullptr;
      return toolkit::Future<bool>::fromValue(true);
    };
    return p;
  }());
  run(cubit->onInit());
  // One failed read at the start and one after the network answered.
  EXPECT_EQ(repo->fetches, 2);
  EXPECT_EQ(state().servers.size(), 3u);
}

// ---- The error grace ----

TEST_F(HomeCubitTest, ErrorIsHeldBackFifteenSecondsWhileTheTunnelMayRecover) {
  // `after` runs from the error being reported, and `alerts` counts within one case: connectedTo()
  // starts each case with a fresh history.
  struct Case {
    toolkit::Duration after;
    VS shown;
    int alerts;
  };
  // The grace is 15 s. At 14.9 s the error still reads as connecting and raises nothing; at 15 s
  // the grace ends, the error is shown and one alert is raised.
  for (const Case& c : {Case{14900ms, VS::connecting, 0}, Case{15s, VS::error, 1}}) {
    SCOPED_TRACE(c.after.count());
    connectedTo(fr);
    push(VS::error);
    EXPECT_EQ(status(), VS::connecting);
    advance(c.after);
    EXPECT_EQ(status(), c.shown);
    EXPECT_EQ(errorAlerts(), c.alerts);
    // Looks at the emitted history, so even an error shown for a moment and replaced would be
    // caught.
    EXPECT_EQ(everShown(VS::error), c.alerts > 0);
  }
  EXPECT_TRUE(logHas("T4R-19: still not up after 15s of retries — surfacing the error"));
}

TEST_F(HomeCubitTest, TunnelThatRecoversWithinTheGraceNeverShowsTheError) {
  // A failure is ready to be shown, so a missing alert comes from the recovery and not from having
  // nothing to report.
  repo->failure = VpnFailure(VpnFailureStage::handshake, "N_HANDSHAKE_TIMEOUT", "abc", "x");
  connectedTo(fr);
  push(VS::error);
  advance(10s);
  push(VS::connected);
  // The grace would have ended 5 s into this wait. A timer that outlived the recovery would
  // surface its error here.
  advance(30s);
  EXPECT_EQ(status(), VS::connected);
  EXPECT_FALSE(everShown(VS::error));
  EXPECT_EQ(errorAlerts(), 0);
  EXPECT_TRUE(logHas("T4R-19: tunnel recovered during the retries — error alert dropped"));
}

TEST_F(HomeCubitTest, ErrorAlertsComeAtMostOnceInFiveSeconds) {
  // `gap` is the time between the first alert and the next error.
  struct Case {
    toolkit::Duration gap;
    int alerts;
  };
  // The first alert comes at 15 s. An error at 19.9 s falls inside the 5 s spacing and adds none;
  // one at 20 s is exactly 5 s later and is allowed, giving two.
  for (const Case& c : {Case{4900ms, 1}, Case{5s, 2}}) {
    SCOPED_TRACE(c.gap.count());
    connectedTo(fr);
    push(VS::error);
    advance(15s);  // the first alert, after the grace
    // Connecting does not end the grace period's effect; only connected does. Otherwise the next
    // error would be held back for another 15 s and the spacing would not be tested.
    push(VS::connecting);
    advance(c.gap);
    push(VS::error);  // shown at once now: the grace has run out
    // Holds for both cases: the spacing limits the alert, not the status.
    EXPECT_EQ(status(), VS::error);
    EXPECT_EQ(errorAlerts(), c.alerts);
  }
  EXPECT_TRUE(logHas("Home gate: connection error suppressed (4900ms since the last alert"));
}

TEST_F(HomeCubitTest, ThreeErrorsTwoSecondsApartAfterTheGraceGiveOneAlert) {
  connectedTo(fr);
  push(VS::error);
  advance(15s);
  for (int i = 0; i < 2; ++i) {
    // The errors come 2 s and 4 s after the alert, both under the 5 s spacing, which is measured
    // from the last alert raised and not from the last one suppressed.
    advance(2s);
    push(VS::error);
  }
  EXPECT_EQ(errorAlerts(), 1);
  EXPECT_EQ(logCount("Home gate: connection error suppressed"), 2);
}

TEST_F(HomeCubitTest, TheAlertExplainsWithTheRepositorysFailure) {
  // Set before the error is pushed, because the pushed state carries no failure of its own; the
  // alert takes it from the repository.
  repo->failure = VpnFailure(VpnFailureStage::access, "A_ACCESS_DENIED", "0123456789", "denied");
  connectedTo(fr);
  push(VS::error);
  advance(15s);
  ASSERT_TRUE(state().failure);
  EXPECT_EQ(*state().failure, *repo->failure);
  EXPECT_TRUE(logHas("Home gate: connection error alert (failure=" + repo->failure->toString()));
}

// ---- Refused dials ----

TEST_F(HomeCubitTest, RefusedDialIsShownAtOnceWithItsFailure) {
  const VpnFailure refused(VpnFailureStage::serviceUnavailable, "C_EXTENSION_NOT_READY", "",
                           "down");
  repo->connectError = std::make_exception_ptr(VpnConnectException(refused));
  open();
  run(cubit->toggleConnection());
  // The refused dial is still recorded, so this shows that it was tried once and not repeated.
  EXPECT_EQ(repo->calls, std::vector<std::string>{"connect FR"});
  // No time has been advanced: a refused dial skips the grace, since nothing is retrying that
  // could still recover.
  EXPECT_EQ(status(), VS::error);
  EXPECT_EQ(errorAlerts(), 1);
  ASSERT_TRUE(state().failure);
  EXPECT_EQ(*state().failure, refused);
  EXPECT_TRUE(logHas("connect failed: VpnConnectException("));
  EXPECT_TRUE(logHas("T4R-114: the dial was refused before it started"));
}

TEST_F(HomeCubitTest, RefusedPermissionOffersToAskAgainInsteadOfAnError) {
  repo->connectError = std::make_exception_ptr(
      VpnConnectException(VpnFailure(VpnFailureStage::permission, "", "", "denied")));
  open();
  run(cubit->toggleConnection());
  // A permission refusal takes its own path: the status goes back to disconnected and a one-shot
  // question replaces the error alert.
  EXPECT_EQ(status(), VS::disconnected);
  EXPECT_EQ(errorAlerts(), 0);
  EXPECT_EQ(rises([](const HomeState& s) { return s.showVpnNotAllowed; }), 1);
  EXPECT_FALSE(state().showVpnNotAllowed);
}

// ---- Connect, disconnect and the minimum disconnect time ----

TEST_F(HomeCubitTest, ConnectShowsConnectingAtOnceAndArmsAutoConnect) {
  // Starts disarmed, so that the check after the tap proves that the dial armed it.
  net.armed = false;
  // Keeps the dial pending until heldConnect completes, which leaves the connecting phase open for
  // inspection and for the second tap.
  repo->holdConnect = true;
  open();
  auto dial = cubit->toggleConnection();
  settle();
  EXPECT_EQ(status(), VS::connecting);
  EXPECT_TRUE(net.armed);
  EXPECT_EQ(prefs->selectedServerId(), fr.id());
  ASSERT_TRUE(state().selectedServer);
  EXPECT_EQ(*state().selectedServer, fr);
  // A second tap while the dial runs cancels it.
  run(cubit->toggleConnection());
  EXPECT_TRUE(logHas("Home: tap while dialling → cancelling the attempt (killSwitch=false"));
  // The cancel goes to the repository as a user disconnect even though the dial has not answered
  // yet.
  EXPECT_EQ(repo->calls, (std::vector<std::string>{"connect FR", "disconnect user"}));
  EXPECT_EQ(net.beforeUserDisconnects, 1);
  EXPECT_FALSE(net.armed);
  // The held dial must be completed before it is run to its end, or it could never finish.
  repo->heldConnect.complete();
  run(dial);
}

TEST_F(HomeCubitTest, DisconnectStaysShownForThreeSeconds) {
  struct Case {
    toolkit::Duration after;  // from the tap
    VS shown;
  };
  // The tap is at 0 s and the tunnel is down at 1 s, so 3 - 1 = 2 s of the minimum are left. At
  // 2.9 s the screen still shows disconnecting; at 3 s it shows disconnected.
  for (const Case& c : {Case{2900ms, VS::disconnecting}, Case{3s, VS::disconnected}}) {
    SCOPED_TRACE(c.after.count());
    connectedTo(fr);
    run(cubit->toggleConnection());
    EXPECT_EQ(status(), VS::disconnecting);
    advance(1s);
    push(VS::disconnected);
    EXPECT_EQ(status(), VS::disconnecting);
    // `after` counts from the tap, and 1 s of it has already passed.
    advance(c.after - 1s);
    EXPECT_EQ(status(), c.shown);
  }
  EXPECT_TRUE(
      logHas("T4R-57: tunnel down, holding the animation 2000ms more to reach the minimum"));
}

TEST_F(HomeCubitTest, ConnectingDuringTheHoldCutsItShort) {
  connectedTo(fr);
  run(cubit->toggleConnection());
  advance(1s);
  push(VS::disconnected);
  push(VS::connecting);
  EXPECT_EQ(status(), VS::connecting);
  EXPECT_TRUE(logHas("T4R-57: disconnect hold cut short by VpnConnectionState.connecting"));
  // The hold had 2 s left, so 5 s goes well past the moment when it would have shown disconnected.
  advance(5s);
  EXPECT_EQ(status(), VS::connecting) << "the cancelled hold shows nothing later";
}

TEST_F(HomeCubitTest, ConnectTappedDuringTheHoldIsNotOverwrittenWhenItEnds) {
  connectedTo(fr);
  repo->holdConnect = true;  // the repository reports nothing new while it dials
  run(cubit->toggleConnection());
  advance(1s);
  push(VS::disconnected);
  auto dial = cubit->toggleConnection();
  settle();
  EXPECT_EQ(status(), VS::connecting);
  // Again past the 2 s left of the hold. With the repository silent, a leftover hold timer would
  // be the one thing to replace connecting with disconnected.
  advance(5s);
  EXPECT_EQ(status(), VS::connecting);
  EXPECT_EQ(repo->calls, (std::vector<std::string>{"disconnect user", "connect FR"}));
  repo->heldConnect.complete();
  run(dial);
}

TEST_F(HomeCubitTest, FailedDisconnectShowsItsFailure) {
  const VpnFailure failure(VpnFailureStage::serviceUnavailable, "X_UNKNOWN", "", "gone");
  repo->disconnectError = std::make_exception_ptr(VpnConnectException(failure));
  connectedTo(fr);
  run(cubit->toggleConnection());
  EXPECT_EQ(errorAlerts(), 1);
  // The failure comes from the exception that the disconnect threw; repo->failure is not set here.
  EXPECT_EQ(state().failure, failure);
  EXPECT_TRUE(logHas("disconnect failed: VpnConnectException("));
}

TEST_F(HomeCubitTest, ConnectToALiveTunnelTearsDownAsASwitchAndDialsAgain) {
  connectedTo(fr);
  // The second argument asks for a refresh, which skips the connectivity question before the
  // teardown.
  run(cubit->connectTo(us, true));
  EXPECT_TRUE(logHas("T4R-186: refresh of a live tunnel → no connectivity probe"));
  EXPECT_EQ(net.connectionProbes, 0);
  // The reason passed on differs from a tap on the button, which disconnects with "user". The
  // teardown has to come before the new dial.
  EXPECT_EQ(repo->calls, (std::vector<std::string>{"disconnect switch-server", "connect US"}));
  // The step before a user disconnect also runs for a switch, once for the one teardown.
  EXPECT_EQ(net.beforeUserDisconnects, 1);
  EXPECT_TRUE(logHas("T4R-19: teardown done, now connecting to United States"));
  EXPECT_EQ(prefs->selectedServerId(), us.id());
  EXPECT_FALSE(everShown(VS::disconnecting)) << "a switch shows what the repository reports";
}

// ---- No internet ----

TEST_F(HomeCubitTest, NoNetworkAtConnectAsksAndTryAgainDialsTheButtonsServer) {
  open();
  // The network goes only after the start, so the prompt comes from the connect and not from the
  // arrival check.
  net.connection = false;
  run(cubit->toggleConnection());
  EXPECT_EQ(noInternetPrompts(NoInternetPrompt::onConnect), 1);
  EXPECT_EQ(connects(), 0);
  EXPECT_EQ(status(), VS::disconnected);

  net.connection = true;
  // No connectTo was interrupted, so there is no target to repeat and the retry falls back to the
  // button's dial.
  run(cubit->retryConnection());
  EXPECT_TRUE(logHas("T4R-179: Try Again → the Connect button's dial again"));
  EXPECT_EQ(repo->calls, std::vector<std::string>{"connect FR"});
}

TEST_F(HomeCubitTest, TryAgainAfterAnInterruptedConnectToRepeatsThatConnect) {
  open();
  net.connection = false;
  // JP is not the button's choice, which would be FR, so the dial below shows that the interrupted
  // target was remembered.
  run(cubit->connectTo(jp));
  EXPECT_EQ(noInternetPrompts(NoInternetPrompt::onConnect), 1);
  net.connection = true;
  run(cubit->retryConnection());
  EXPECT_TRUE(
      logHas("T4R-179: Try Again → connectTo Japan again (refresh=false, status=disconnected)"));
  EXPECT_EQ(repo->calls, std::vector<std::string>{"connect JP"});
}

TEST_F(HomeCubitTest, TryAgainWithALiveTunnelDoesNotTurnItOff) {
  connectedTo(fr);
  // The button's action on a live tunnel is to disconnect, so a retry that simply repeated it
  // would turn the tunnel off.
  run(cubit->retryConnection());
  EXPECT_TRUE(logHas("T4R-179: Try Again with the tunnel connected → nothing to retry"));
  EXPECT_TRUE(repo->calls.empty());
}

// ---- Reach probes and the network under the tunnel ----

TEST_F(HomeCubitTest, TwoFailedReachProbesInARowMeanNoInternetAndOneSuccessClearsIt) {
  connectedTo(fr);
  net.reach = false;
  // Unlike the case tables, these steps add up within one connection.
  struct Step {
    toolkit::Duration wait;
    bool reach;
    bool lost;
  };
  // Probes run every 15 s. Nothing has run at 14.9 s; the first miss at 15 s is not enough; the
  // second at 30 s reports the loss; the success at 45 s clears it at once.
  for (const Step& s : {Step{14900ms, false, false}, Step{100ms, false, false},
                        Step{15s, false, true}, Step{15s, true, false}}) {
    net.reach = s.reach;
    advance(s.wait);
    EXPECT_EQ(state().networkLost, s.lost) << "after " << net.reachProbes << " probes";
  }
  EXPECT_EQ(net.reachProbes, 3);
  EXPECT_EQ(status(), VS::connected) << "the status itself never changes";
  EXPECT_TRUE(logHas("T4R-180: 2 probes in a row got nowhere → no internet"));
  EXPECT_TRUE(logHas("T4R-180: traffic gets through the tunnel again"));
}

TEST_F(HomeCubitTest, ReachWatchEndsWithTheTunnel) {
  connectedTo(fr);
  net.reach = false;
  advance(30s);
  ASSERT_TRUE(state().networkLost);
  push(VS::disconnected);
  EXPECT_FALSE(state().networkLost);
  advance(60s);
  // The misses at 15 s and 30 s are the only probes. Another 60 s without a tunnel adds none, so
  // the probe timer stopped with it.
  EXPECT_EQ(net.reachProbes, 2);
}

TEST_F(HomeCubitTest, ConnectToWithTheNetworkGoneUnderALiveTunnelAsksFirst) {
  connectedTo(fr);
  net.underTunnelChanges.add(false);
  settle();
  // The interface event marks the loss at once, without waiting for two missed probes.
  EXPECT_TRUE(state().networkLost);
  EXPECT_TRUE(logHas("T4R-180: network under the tunnel LOST (status=connected)"));
  run(cubit->connectTo(us));
  EXPECT_EQ(noInternetPrompts(NoInternetPrompt::onConnect), 1);
  // The question comes before the teardown, so the tunnel that is up is not given up for a dial
  // that cannot succeed.
  EXPECT_TRUE(repo->calls.empty());
  // The network comes back: Try Again repeats the switch.
  net.underTunnelChanges.add(true);
  settle();
  EXPECT_FALSE(state().networkLost);
  run(cubit->retryConnection());
  EXPECT_EQ(repo->calls, (std::vector<std::string>{"disconnect switch-server", "connect US"}));
}

TEST_F(HomeCubitTest, FailedProbeOnConnectToWithALiveTunnelMarksNoInternet) {
  connectedTo(fr);
  net.connection = false;
  run(cubit->connectTo(us));
  // No time has passed since connecting, so the mark comes from connectTo's own probe and not from
  // the 15 s reach watch.
  EXPECT_TRUE(state().networkLost);
  EXPECT_TRUE(logHas("T4R-180: connectTo United States — probe failed with the tunnel up"));
  // The next connectTo re-probes the tunnel first and finds it reaching again.
  net.connection = true;
  run(cubit->connectTo(us));
  EXPECT_TRUE(logHas("T4R-180: connectTo United States — tunnel reaches again"));
  EXPECT_FALSE(state().networkLost);
  EXPECT_EQ(repo->calls, (std::vector<std::string>{"disconnect switch-server", "connect US"}));
}

// ---- Redial when the network returns ----

class HomeRedialTest : public HomeFixture {
 protected:
  // Connected, the network under the tunnel goes, the tunnel errs and the grace runs out.
  void lostWithTheNetwork() {
    connectedTo(fr);
    // The loss is reported before the error, so that ArmRedial sees the interfaces gone when the
    // alert is raised. It then arms a redial but leaves the start of the checks to the
    // network-back event.
    net.underTunnelChanges.add(false);
    settle();
    push(VS::error);
    advance(15s);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(status(), VS::error);
  }
};

TEST_F(HomeRedialTest, RedialsThreeSecondsAfterTheNetworkIsBack) {
  struct Case {
    toolkit::Duration after;
    int connects;
  };
  // The redial delay of 3 s counts from the network's return: no dial at 2.9 s, one at 3 s.
  for (const Case& c : {Case{2900ms, 0}, Case{3s, 1}}) {
    SCOPED_TRACE(c.after.count());
    // The repository keeps its recorded calls across cases, so without this the earlier case's
    // would be counted too.
    repo->calls.clear();
    lostWithTheNetwork();
    EXPECT_TRUE(logHas("→ redial on network return=true"));
    advance(30s);
    EXPECT_EQ(connects(), 0) << "nothing while the network is away";
    net.underTunnelChanges.add(true);
    settle();
    advance(c.after);
    EXPECT_EQ(connects(), c.connects);
  }
  EXPECT_TRUE(logHas("T4R-200: the network is back → redial in 3s once the network answers"));
  EXPECT_TRUE(logHas("T4R-200: the network answers again → reconnecting to France (check 1)"));
  EXPECT_EQ(status(), VS::connecting);
}

TEST_F(HomeRedialTest, NoRedialAfterTheUserTurnedTheTunnelOff) {
  connectedTo(fr);
  net.underTunnelChanges.add(false);
  settle();
  // Disarmed before the error, because the wish to stay connected is read when the alert is
  // raised. The failure still counts as offline, but no redial is armed.
  net.armed = false;  // a disconnect elsewhere disarmed auto-connect
  push(VS::error);
  advance(15s);
  EXPECT_TRUE(logHas("still not up after 15s"));
  EXPECT_TRUE(logHas("still wanted=false) → redial on network return=false"));
  net.underTunnelChanges.add(true);
  settle();
  // Well past the 3 s delay, so an armed redial would have dialled by now.
  advance(10s);
  EXPECT_EQ(connects(), 0);
}

TEST_F(HomeRedialTest, FiveUnansweredChecksWaitForTheNextNetworkChange) {
  lostWithTheNetwork();
  // The interfaces come back but the network does not answer, which is what makes the checks
  // repeat.
  net.connection = false;
  net.underTunnelChanges.add(true);
  settle();
  advance(60s);
  // The checks fall at 3, 6, 9, 12 and 15 s. The rest of the 60 s adds none, so the limit of five
  // holds.
  EXPECT_EQ(net.connectionProbes, 5);
  EXPECT_TRUE(logHas("(check 4/5)"));
  EXPECT_TRUE(logHas("T4R-200: the network still does not answer after 5 checks"));
  EXPECT_EQ(connects(), 0);
  // The next network change starts the checks again.
  net.connection = true;
  // The network has to go and come back, because the checks are spent and time alone does not
  // start them again.
  net.underTunnelChanges.add(false);
  net.underTunnelChanges.add(true);
  settle();
  advance(3s);
  EXPECT_EQ(connects(), 1);
}

TEST_F(HomeRedialTest, AnOfflineFailureWithTheInterfacesUpRedialsOnItsOwn) {
  // The failure's stage alone marks the error as offline. No network event is sent in this test,
  // so a redial that waited for one would never come.
  repo->failure = VpnFailure(VpnFailureStage::offline, "C_DEVICE_OFFLINE", "", "offline");
  connectedTo(fr);
  push(VS::error);
  advance(15s);
  EXPECT_TRUE(logHas("T4R-200: the interfaces are already up → redial in 3s"));
  advance(3s);
  EXPECT_EQ(connects(), 1);
}

TEST_F(HomeRedialTest, TheButtonDropsAPendingRedial) {
  lostWithTheNetwork();
  net.underTunnelChanges.add(true);
  settle();
  // Tapped while the 3 s delay still runs. If the pending redial survived, it would add a second
  // dial during the wait below.
  run(cubit->toggleConnection());
  EXPECT_TRUE(logHas("T4R-200: network-return redial dropped — the Connect button was used"));
  advance(10s);
  EXPECT_EQ(connects(), 1) << "only the button's own dial";
}

// ---- Categories and the selection ----

TEST_F(HomeCubitTest, CategoryTargetsWithAFallbackToTheFirstServer) {
  struct Case {
    VpnCategory category;
    std::vector<VpnServer> servers;
    std::string expected;
  };
  // Gaming finds no DE in the first list and takes its first server, FR. Where DE, US and sg are
  // expected they stand second, so a mere fallback would fail. The lower-case "sg" shows that the
  // match does not depend on the case of the code.
  for (const Case& c :
       {Case{VpnCategory::gaming, {fr, us, jp}, "FR"}, Case{VpnCategory::gaming, {fr, de}, "DE"},
        Case{VpnCategory::streaming, {jp, us}, "US"},
        Case{VpnCategory::business, {jp, VpnServer(1, "x", "sg")}, "sg"},
        Case{VpnCategory::aiPick, {jp, us}, "JP"}}) {
    SCOPED_TRACE(std::string(name(c.category)) + " " + c.expected);
    repo->servers = c.servers;
    open();
    cubit->selectCategory(c.category);
    EXPECT_EQ(state().selectedCategory, c.category);
    ASSERT_TRUE(state().selectedServer);
    EXPECT_EQ(state().selectedServer->countryCode(), c.expected);
    EXPECT_EQ(prefs->selectedServerId(), state().selectedServer->id());
    EXPECT_TRUE(repo->calls.empty()) << "choosing a category dials nothing";
  }
}

TEST_F(HomeCubitTest, CategoryWhileConnectedAsksBeforeSwitching) {
  connectedTo(fr);
  cubit->selectCategory(VpnCategory::streaming);
  settle();
  ASSERT_EQ(rises([](const HomeState& s) { return s.switchPrompt.has_value(); }), 1);
  // The prompt is a one-shot, so it has to be picked out of the emitted states. The value after
  // the loop only gives the lambda a result on every path; the assertion above rules that path
  // out.
  SwitchServerPrompt prompt = [&] {
    for (const auto& s : emitted) {
      if (s.switchPrompt) return *s.switchPrompt;
    }
    return SwitchServerPrompt{fr, fr, VpnCategory::basic};
  }();
  EXPECT_EQ(prompt.current, fr);
  EXPECT_EQ(prompt.target, us);
  // The category does not move until the switch is confirmed, so a cancel has nothing to undo.
  EXPECT_EQ(state().selectedCategory, VpnCategory::basic);

  cubit->cancelCategorySwitch(prompt);
  EXPECT_EQ(state().selectedCategory, VpnCategory::basic);
  EXPECT_EQ(*state().selectedServer, fr);
  EXPECT_TRUE(logHas("T4R-79: switch cancelled, staying on France"));

  // The prompt itself carries the target and the category, so it can still be confirmed after the
  // cancel.
  run(cubit->confirmCategorySwitch(prompt));
  EXPECT_EQ(state().selectedCategory, VpnCategory::streaming);
  EXPECT_EQ(*state().selectedServer, us);
  EXPECT_EQ(repo->calls, (std::vector<std::string>{"disconnect switch-server", "connect US"}));
}

TEST_F(HomeCubitTest, ConnectedTunnelStartedElsewhereBecomesTheSelection) {
  open();
  cubit->selectCategory(VpnCategory::streaming);  // US selected
  prefs->setSelectedServer(jp.id()).ignore();     // the repository's dial of JP came up
  push(VS::connected);
  // The pushed state names no server; the holder learns which one is up from the stored id.
  EXPECT_EQ(*state().selectedServer, jp);
  EXPECT_TRUE(logHas("T4R-104: tunnel is up on Japan — adopting it over United States"));
}

TEST_F(HomeCubitTest, ConnectWithNoServerListTellsThePersonAndDialsNothing) {
  repo->servers.clear();
  open();
  run(cubit->toggleConnection());
  EXPECT_TRUE(repo->calls.empty());
  EXPECT_EQ(errorAlerts(), 1);
  ASSERT_TRUE(state().failure);
  // The repository reported no failure. The holder makes this one itself, so that the tap gets an
  // answer even with nothing to dial.
  EXPECT_EQ(state().failure->stage(), VpnFailureStage::catalog);
  EXPECT_EQ(state().failure->text(), "T4R-197: no server list on Connect");
  EXPECT_TRUE(logHas("T4R-197: Connect with no server (servers=0) → extension status=idle"));
  EXPECT_TRUE(logHas("T4R-197: server list re-read → 0 server(s) → telling the person"));
}

TEST_F(HomeCubitTest, ConnectWithNoServerListDialsOnceTheListArrives) {
  repo->servers.clear();
  open();
  // Changed after the start, so only a fresh read during the tap can find DE. The same tap then
  // dials it.
  repo->servers = {de};
  run(cubit->toggleConnection());
  EXPECT_EQ(repo->calls, std::vector<std::string>{"connect DE"});
}

// ---- The session clock ----

TEST_F(HomeCubitTest, SessionClockCountsFromTheStoredStart) {
  connectedTo(fr);
  EXPECT_EQ(state().sessionSeconds, 0);
  // The start is stored and not just counted, which lets the clock survive a recovery or a
  // restart.
  ASSERT_TRUE(prefs->sessionStartedAt());
  advance(3725s);
  EXPECT_EQ(state().sessionSeconds, 3725);
  // A recovery freezes the clock and keeps the start.
  push(VS::connecting);
  advance(10s);
  EXPECT_EQ(state().sessionSeconds, 3725);
  push(VS::connected);
  // 3725 + 10 = 3735: the frozen seconds are made up, because the value is computed from the
  // stored start and not from the ticks that ran.
  EXPECT_EQ(state().sessionSeconds, 3735);
  EXPECT_TRUE(logHas("T4R-102: session clock resumed at 3735s"));
  // An end resets it.
  run(cubit->toggleConnection());
  advance(1s);
  push(VS::disconnected);
  // The tunnel went down 1 s after the tap, so disconnected is shown 2 s into this wait, and that
  // ends the session.
  advance(3s);
  EXPECT_EQ(state().sessionSeconds, 0);
  EXPECT_FALSE(prefs->sessionStartedAt());
}

TEST_F(HomeCubitTest, SessionClockAfterARestartAndAfterTheClockWasSetBack) {
  struct Case {
    toolkit::Duration startedAgo;
    int64_t shown;
  };
  // 3600 s reads as it is, 1500 ms is cut to whole seconds and gives 1, and -10 s puts the start
  // in the future, which is clamped to 0.
  for (const Case& c : {Case{3600s, 3600}, Case{1500ms, 1}, Case{-10s, 0}}) {
    SCOPED_TRACE(c.startedAgo.count());
    // The cast brings the offset to the system clock's own resolution, so that subtracting it
    // gives an ordinary system clock time point.
    const auto ago = std::chrono::duration_cast<std::chrono::system_clock::duration>(c.startedAgo);
    prefs->setSessionStartedAt(clock->now() - ago).ignore();
    // The tunnel is already up when the holder opens, as after a restart of the app alone.
    repo->last = VS::connected;
    open();
    EXPECT_EQ(state().sessionSeconds, c.shown);
  }
}

TEST_F(HomeCubitTest, ResumeResyncsTheShownSecondsWithTheStoredStart) {
  connectedTo(fr);
  advance(10s);
  // Moves the wall clock but runs no timers, so the screen still shows 10 s while the stored start
  // is 610 s back.
  clock->jumpWall(600s);  // suspended: no tick ran meanwhile
  cubit->onAppResumed();
  EXPECT_EQ(state().sessionSeconds, 610);
  EXPECT_TRUE(logHas("T4R-127: foreground session resync → 610s (displayed 10s, drift 600s)"));
}

// ---- Update offer and sharing ----

TEST_F(HomeCubitTest, UpdateIsOfferedOncePerBuild) {
  net.update = UpdateStatus{false, true, 130, "2.4.0", "https://example.invalid/download"};
  open();
  EXPECT_EQ(rises([](const HomeState& s) { return s.updateAvailable.has_value(); }), 1);
  EXPECT_FALSE(state().updateAvailable);
  // The build is stored when it is offered; the second start below relies on it.
  EXPECT_EQ(prefs->updatePromptedBuild(), 130);
  EXPECT_TRUE(logHas("T4R-124 update: offering 2.4.0 (build 130)"));

  open();  // the next start
  // The emitted history starts anew with open(), but the preference stays, so build 130 equals the
  // stored build and is not offered again.
  EXPECT_EQ(rises([](const HomeState& s) { return s.updateAvailable.has_value(); }), 0);
  EXPECT_TRUE(logHas("update: build 130 already offered — not asking again"));
}

TEST_F(HomeCubitTest, NoOfferWithoutAnUpdateOrWithBuildZero) {
  // The first status has no update. The second has one, but build 0 cannot be remembered as
  // offered, so it would come back at every start.
  for (const UpdateStatus& u : {UpdateStatus{}, UpdateStatus{false, true, 0, "x", "y"}}) {
    net.update = u;
    open();
    EXPECT_EQ(rises([](const HomeState& s) { return s.updateAvailable.has_value(); }), 0);
  }
}

TEST_F(HomeCubitTest, ShareHandsTheTextOn) {
  open();
  run(cubit->shareApp("Try Kelbo", ShareOrigin{1, 2, 3, 4}));
  EXPECT_EQ(net.shared, std::vector<std::string>{"Try Kelbo"});
}

// ---- Closing ----

TEST_F(HomeCubitTest, LateAnswersAfterCloseChangeNothing) {
  open();
  // Holds back the connectivity answer, so that the close falls between the tap and the dial it
  // would have led to.
  net.heldConnection = toolkit::Completer<bool>();
  auto dial = cubit->toggleConnection();
  settle();
  auto holder = cubit;  // the screen is gone, the dial still holds it
  toolkit::testing::await(cubit->close());
  // Counted after the close, so states emitted while closing do not matter, only later ones.
  const std::size_t before = emitted.size();
  net.heldConnection->complete(true);
  settle();
  // The pending tap must still finish after the close instead of hanging.
  ASSERT_TRUE(dial.isDone());
  EXPECT_EQ(emitted.size(), before);
  EXPECT_TRUE(repo->calls.empty());
  push(VS::connected);
  advance(60s);
  EXPECT_EQ(emitted.size(), before);
  // A grace, hold, redial, probe or session timer left behind would show up here.
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace kelbo::app

namespace kelbo::app {
namespace {

// Uses the process-wide getIt, so each test has to leave it empty for the next.
class HomeLocatorTest : public core::testing::LogDirFixture {
 protected:
  void TearDown() override {
    // Emptied before the base class cleans up, so the registrations go first and the services do
    // not outlast the fixture's directory on the locator's account.
    getIt.reset();
    LogDirFixture::TearDown();
  }
};

TEST_F(HomeLocatorTest, EachLookupMakesANewHolderOverTheSharedServices) {
  toolkit::testing::await(setupServiceLocator(root() / "data"));
  // The update check's data source needs the shared HTTP client, which the set-up may not
  // register yet.
  if (!getIt.isRegistered<toolkit::HttpClient>()) {
    // Registered only when absent, to avoid a second registration of the same type; lazy, so the
    // client is built at the first lookup that needs it.
    getIt.registerLazySingleton<toolkit::HttpClient>(
        [] { return std::make_shared<toolkit::HttpClient>(); });
  }
  auto a = getIt.get<HomeCubit>();
  auto b = getIt.get<HomeCubit>();
  ASSERT_NE(a, nullptr);
  // Separate instances matter because close() ends a holder for good: a shared one would arrive
  // closed at the next screen.
  EXPECT_NE(a, b);
  auto k = getIt.get<KillSwitchCubit>();
  ASSERT_NE(k, nullptr);
  EXPECT_NE(k, getIt.get<KillSwitchCubit>());
  // Closed while the locator still holds the services, since TearDown empties it afterwards.
  toolkit::testing::await(a->close());
  toolkit::testing::await(b->close());
  toolkit::testing::await(k->close());
}

}  // namespace
}  // namespace kelbo::app
