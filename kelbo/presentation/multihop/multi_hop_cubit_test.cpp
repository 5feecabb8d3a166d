// The Multi Hop holder over the real repository, kill-switch service and tunnel client,
// talking to a stand-in daemon on a real socket.
#include "kelbo/presentation/multihop/multi_hop_cubit.h"
#include "kelbo/data/services/services_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/services/notification_service.h"
#include "kelbo/data/services/connectivity_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/data/vpn/vpn_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tunnel_client::testing::loopUntil;
using VS = VpnConnectionState;

json catalogOf(std::initializer_list<const char*> codes,
               std::vector<std::pair<const char*, const char*>> pairs = {}) {
  json countries = json::array();
  for (const char* c : codes) countries.push_back({{"iso", c}, {"nodes", 1}});
  json chains = json::array();
  for (const auto& [e, x] : pairs) chains.push_back({{"entry", e}, {"exit", x}});
  return json{{"version", 3}, {"countries", countries}, {"chains", chains}};
}

// Keeps order and duplicates, so a comparison with the result checks which hop is first as well as
// which countries are there.
std::vector<std::string> codesOf(const std::vector<VpnServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.countryCode());
  return out;
}

VpnServer S(const char* iso) { return VpnServer::fromIso(iso); }
// The preferences hold chains as these keys, not as country codes, so expectations on stored
// chains and on dialledChain go through K while grid and hop expectations go through codesOf.
std::string K(const char* iso) { return VpnServer::fromIso(iso).key(); }

// Each test scripts the daemon and the preferences first and calls open() afterwards, because
// onInit() reads both. The repository and the preferences outlive a cubit, so calling open() again
// plays the tab being shown a second time.
class MultiHopCubitTest : public testing::VpnFixture {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, since the pointer from getenv may not
    // survive a change of the environment.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    savedBus_ = bus ? std::optional<std::string>(bus) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelbo-test-bus", 1);
    // The address is replaced before the base fixture and the services are built, so whatever
    // looks it up from here on gets a path with no bus behind it.
    VpnFixture::SetUp();
    // The tab waits for its writes: they need a store with a file behind it.
    useStore(PreferenceStore::Open(root() / "prefs"));
  }

  // Rebuilds everything that rests on the store: preferences, repository and kill switch. It
  // leaves an open cubit alone, and that one still holds the old objects, so a test that calls
  // this must call open() afterwards.
  void useStore(std::shared_ptr<PreferenceStore> store) {
    prefs = std::make_shared<PreferencesDataSource>(std::move(store));
    repo = std::make_shared<Vpn2RepositoryImpl>(service, prefs);
    published =
        repo->observeState().listen([this](const VpnConnectionState& s) { states.push_back(s); });
    // The callback reads the repo member when it is called, not when it is made, so it follows a
    // later useStore() to the new repository.
    auto connectivity = std::make_shared<ConnectivityService>(
        std::make_shared<kelbo::app::testing::ScriptedKinds>(),
        [this] { return repo->lastState(); });
    killSwitch = std::make_shared<KillSwitchService>(
        prefs, repo, std::make_shared<NotificationService>(),
        std::make_shared<KillSwitchPlatform>(), connectivity, [] { return true; });
  }

  void TearDown() override {
    // The cubit goes first because it shares the repository and the kill switch, and its close
    // must finish while the loop and the daemon still work. Some tests have already closed it, so
    // this can be a second close.
    if (cubit) toolkit::testing::await(cubit->close());
    cubit.reset();
    killSwitch.reset();
    VpnFixture::TearDown();
    // An address that was not set before must be unset again; setting it to an empty string would
    // leave a different environment for the next test.
    if (savedBus_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // Replaces the cubit with a new one over the same repository and preferences. What the new one
  // knows of the earlier showing can come only from those two, which is how the restore tests
  // work. The old cubit is closed first so that two never follow the tunnel at once.
  MultiHopCubit& open() {
    if (cubit) toolkit::testing::await(cubit->close());
    cubit = std::make_shared<MultiHopCubit>(repo, killSwitch, prefs,
                                            std::make_shared<AnalyticsService>());
    // onInit() must have finished before a test looks at the grid; the settle after it delivers
    // states still queued on the loop.
    toolkit::testing::await(cubit->onInit());
    settle();
    return *cubit;
  }

  // Needs an open() before it, as the cubit is null until then. It still works after close(),
  // which the tests of a closed tab depend on.
  const MultiHopState& st() const { return cubit->state(); }

  // The condition is never true, so the loop runs for the full 30 ms. It serves where there is no
  // event to wait for, above all where a test must show that nothing happened.
  void settle() {
    toolkit::runLoopUntil([] { return false; }, 30ms);
  }

  // The tunnel as the daemon reports it, taken in by the repository.
  void tunnelIs(const std::string& phase) {
    // The daemon gets the new phase first and the sync then reads it; the other order would take
    // in the old phase. An open cubit has had time to follow by the time this returns.
    daemon.setState({{"phase", phase}, {"updated_at", now()}});
    toolkit::testing::await(repo->syncState());
    settle();
  }

  // Waits for the n-th connect to reach the daemon, then brings the tunnel up.
  void bringUp(int n) {
    // n counts all connect calls since the test began, and the match is exact, so a test's first
    // dial passes 1 even after a disconnect. The subscriber is awaited too, because an event
    // pushed before anyone listens would be lost. A failed ASSERT leaves only this helper, not the
    // test that called it.
    ASSERT_TRUE(loopUntil(
        [&] { return daemon.callCount("connect") == n && daemon.subscriberCount() == 1; }));
    // The report is given both as the state that a later sync reads and as an event for the
    // subscriber, so the two cannot contradict each other.
    daemon.setState({{"phase", "connected"}, {"updated_at", now()}});
    push({{"phase", "connected"}, {"updated_at", now()}});
  }

  std::shared_ptr<KillSwitchService> killSwitch;
  std::shared_ptr<MultiHopCubit> cubit;

 private:
  // Empty when the variable was not set at SetUp, which tells TearDown to remove it.
  std::optional<std::string> savedBus_;
};

// Eight countries and no pairs: the grid stops at kGridSize, so CH and IT fall out, and any
// country may stand at either end. The same chain is then dialled to show that only its exit
// reaches the daemon.
TEST_F(MultiHopCubitTest, WithoutPairsAnyTwoOfTheFirstSixCountriesMakeAChain) {
  daemon.on("catalog",
            FakeDaemon::Action::ok(catalogOf({"US", "DE", "FR", "JP", "NL", "SE", "CH", "IT"})));
  open();
  EXPECT_EQ(codesOf(st().servers), (std::vector<std::string>{"US", "DE", "FR", "JP", "NL", "SE"}));
  EXPECT_TRUE(st().chains.empty());
  EXPECT_TRUE(logHas("T4R-174: Multi Hop offers any two countries (no pairs published)"));
  EXPECT_TRUE(logHas("T4R-128: Multi Hop seeding tunnel state=disconnected dialled=[]"));
  for (const auto& s : st().servers) EXPECT_TRUE(st().isSelectable(s)) << s.countryCode();

  // The shuffle picks two different grid countries.
  std::set<std::string> seen;
  // If the draws are even, thirty rounds that all show the same two of six countries have a chance
  // of (1/15)^29, so the check after the loop does not fail by bad luck.
  for (int i = 0; i < 30; ++i) {
    cubit->aiShuffle();
    ASSERT_TRUE(st().isComplete());
    EXPECT_NE(st().chain[0], st().chain[1]);
    for (const auto& s : st().chain) {
      EXPECT_TRUE(std::find(st().servers.begin(), st().servers.end(), s) != st().servers.end());
      seen.insert(s.countryCode());
    }
    // The stored chain is compared straight after the shuffle with no wait, so a new chain must be
    // readable from the preferences as soon as the call returns.
    EXPECT_EQ(prefs->multiHopChain(), st().chainKeys());
  }
  // Each round adds two different codes, so 2 is the least the set can hold; a third code proves
  // that at least two rounds differed.
  EXPECT_GT(seen.size(), 2u) << "not always the same two";

  // Dialled as a single tunnel to the second hop.
  cubit->removeHop(st().chain[1]);
  // Hops are taken off from the back. Removing the first one moves the second up, so in the other
  // order chain[1] would be read from a chain of one.
  cubit->removeHop(st().chain[0]);
  cubit->toggleServer(S("FR"));
  cubit->toggleServer(S("JP"));
  EXPECT_EQ(prefs->multiHopChain(), (std::vector<std::string>{K("FR"), K("JP")}));
  auto dial = cubit->connect();
  bringUp(1);
  toolkit::testing::await(dial);
  // There is no entry_country here because the catalog publishes no pairs; the test with pairs
  // expects it.
  EXPECT_EQ(daemon.calls("connect").back(),
            (json{{"country", "JP"}, {"kill_switch", false}, {"started_by", "app"}}));
  EXPECT_EQ(prefs->multiHopDialledChain(), (std::vector<std::string>{K("FR"), K("JP")}));
  EXPECT_EQ(st().dialledChain, (std::vector<std::string>{K("FR"), K("JP")}));
  // The status comes through the repository's stream and may arrive after the dial's own future,
  // so it is waited for instead of read at once.
  EXPECT_TRUE(loopUntil([&] { return st().status == VS::connected; }));
  EXPECT_FALSE(st().isSwitch());
  EXPECT_FALSE(cubit->dialInFlight());
  // The line is written at the tap, before the dial, so it shows the old status and an empty
  // dialled chain even though the dial succeeded.
  EXPECT_TRUE(logHas("T4R-128: Multi Hop connect tapped (status=disconnected chain=[" + K("FR") +
                     ", " + K("JP") + "] dialled=[] switch=false)"));
}

// Follows the selection rules tap by tap with three published pairs: which chips are open with no
// hop, with one and with two, then what removal, shuffle and dial do with the same pairs.
TEST_F(MultiHopCubitTest, WithPairsOnlyPairedCountriesAreOfferedAndSelectable) {
  daemon.on("catalog",
            FakeDaemon::Action::ok(catalogOf({"US", "DE", "FR", "JP", "NL", "SE", "CH", "IT"},
                                             {{"DE", "US"}, {"DE", "JP"}, {"NL", "IT"}})));
  open();
  EXPECT_TRUE(logHas("T4R-174: Multi Hop offers 3 pair(s)"));
  // FR, SE and CH belong to no pair and are dropped; the other five keep the catalog's order. The
  // filter runs before the cut to six, or IT, the eighth country, would be missing.
  EXPECT_EQ(codesOf(st().servers), (std::vector<std::string>{"US", "DE", "JP", "NL", "IT"}));
  auto selectable = [&] {
    std::vector<std::string> out;
    for (const auto& s : st().servers) {
      if (st().isSelectable(s)) out.push_back(s.countryCode());
    }
    return out;
  };
  // With an empty chain a chip must be the entry of some pair. US, JP and IT are exits only, so
  // they are in the grid but closed.
  EXPECT_EQ(selectable(), (std::vector<std::string>{"DE", "NL"}));

  cubit->toggleServer(S("US"));
  EXPECT_TRUE(st().chain.empty());
  EXPECT_TRUE(logHas("T4R-174: Multi Hop US ignored — no published pair with any entry"));

  cubit->toggleServer(S("DE"));
  // US and JP are the exits published for DE. DE itself stays open because a second tap must be
  // able to take it off.
  EXPECT_EQ(selectable(), (std::vector<std::string>{"US", "DE", "JP"}));
  cubit->toggleServer(S("IT"));
  EXPECT_TRUE(logHas("T4R-174: Multi Hop IT ignored — no published pair with DE"));
  cubit->toggleServer(S("JP"));
  EXPECT_EQ(codesOf(st().chain), (std::vector<std::string>{"DE", "JP"}));
  EXPECT_EQ(selectable(), (std::vector<std::string>{"DE", "JP"}));
  // A full chain takes nothing more.
  cubit->toggleServer(S("US"));
  EXPECT_EQ(codesOf(st().chain), (std::vector<std::string>{"DE", "JP"}));

  // Taking off the first hop moves the second up, paired or not.
  cubit->removeHop(S("DE"));
  // JP is the entry of no pair, so taps alone could not have put it first. The pair rule is
  // applied when a hop is added, not when one is removed.
  EXPECT_EQ(codesOf(st().chain), std::vector<std::string>{"JP"});
  EXPECT_EQ(prefs->multiHopChain(), std::vector<std::string>{K("JP")});
  // A tap on a hop takes it off.
  cubit->toggleServer(S("JP"));
  EXPECT_TRUE(st().chain.empty());

  // The shuffle picks published pairs only, each of them at some point.
  std::set<std::vector<std::string>> picked;
  // If the three pairs are drawn evenly, the chance that sixty rounds miss one of them is about 3
  // × (2/3)^60, below one in ten billion.
  for (int i = 0; i < 60; ++i) {
    cubit->aiShuffle();
    // The set holds ordered chains, so a shuffle that turned DE → US round would add a fourth
    // element and fail the comparison.
    picked.insert(codesOf(st().chain));
  }
  EXPECT_EQ(picked, (std::set<std::vector<std::string>>{{"DE", "US"}, {"DE", "JP"}, {"NL", "IT"}}));

  // A published pair dials through its entry.
  cubit->removeHop(st().chain[1]);
  cubit->removeHop(st().chain[0]);
  cubit->toggleServer(S("NL"));
  cubit->toggleServer(S("IT"));
  auto dial = cubit->connect();
  bringUp(1);
  toolkit::testing::await(dial);
  EXPECT_EQ(daemon.calls("connect").back(), (json{{"country", "IT"},
                                                  {"kill_switch", false},
                                                  {"started_by", "app"},
                                                  {"entry_country", "NL"}}));
  EXPECT_EQ(st().dialledChain, (std::vector<std::string>{K("NL"), K("IT")}));
}

TEST_F(MultiHopCubitTest, ShuffleDoesNothingWithoutACandidate) {
  struct Case {
    const char* what;
    json catalog;
    std::vector<std::string> grid;
  };
  // The expected grid is part of each case, so an empty chain after the shuffle cannot be the
  // result of a catalog that failed to load.
  const Case cases[] = {
      // Seven paired countries: the grid holds the first six, and every pair reaches the
      // seventh.
      {"no pair inside the grid",
       catalogOf(
           {"AT", "BE", "CH", "DE", "DK", "ES", "FI"},
           {{"AT", "FI"}, {"BE", "FI"}, {"CH", "FI"}, {"DE", "FI"}, {"DK", "FI"}, {"ES", "FI"}}),
       {"AT", "BE", "CH", "DE", "DK", "ES"}},
      {"no pairs and one country", catalogOf({"AT"}), {"AT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh repository: its catalog cache lives as long as it does.
    useStore(PreferenceStore::Open(root() / c.what));
    daemon.on("catalog", FakeDaemon::Action::ok(c.catalog));
    // Also closes the cubit of the previous case, which still holds the repository that was just
    // replaced.
    open();
    EXPECT_EQ(codesOf(st().servers), c.grid);
    cubit->aiShuffle();
    EXPECT_TRUE(st().chain.empty());
    EXPECT_TRUE(prefs->multiHopChain().empty());
  }
}

TEST_F(MultiHopCubitTest, TheSavedChainComesBackOnlyWhenEveryKeyResolves) {
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"US", "DE", "FR"})));
  // The future of the write is dropped, since the value can be read back at once; the test does
  // not need it on disk before the tab opens.
  prefs->setMultiHopChain({K("DE"), K("FR")}).ignore();
  open();
  EXPECT_EQ(codesOf(st().chain), (std::vector<std::string>{"DE", "FR"}));
  EXPECT_TRUE(
      logHas("T4R-128: Multi Hop chain restored from disk: [" + K("DE") + ", " + K("FR") + "]"));

  // Shown again with the cache filled: restored from the cache without a fetch.
  const int fetches = daemon.callCount("catalog");
  open();
  EXPECT_EQ(codesOf(st().chain), (std::vector<std::string>{"DE", "FR"}));
  // Both showings share one repository, so the second finds the catalog already there and the
  // daemon sees no further request.
  EXPECT_EQ(daemon.callCount("catalog"), fetches);

  // BR is not in the catalog, so one key of two resolves. The chain is dropped as a whole; keeping
  // DE alone would show a chain the user never chose.
  const std::vector<std::string> stale = {K("DE"), K("BR")};
  prefs->setMultiHopChain(stale).ignore();
  open();
  EXPECT_TRUE(st().chain.empty());
  EXPECT_TRUE(logHas("T4R-128: saved Multi Hop chain [" + K("DE") + ", " + K("BR") +
                     "] no longer resolves against the server list (1/2) — starting empty"));
  EXPECT_EQ(prefs->multiHopChain(), stale) << "kept until the user changes the chain";
  cubit->toggleServer(S("US"));
  EXPECT_EQ(prefs->multiHopChain(), std::vector<std::string>{K("US")});

  // A list this tab never writes (more hops than a chain has) is no chain either.
  const std::vector<std::string> three = {K("US"), K("DE"), K("FR")};
  // All three keys resolve, hence 3/3 in the log, so it is the length that rules this list out and
  // not the lookup.
  prefs->setMultiHopChain(three).ignore();
  open();
  EXPECT_TRUE(st().chain.empty());
  EXPECT_TRUE(logHas("no longer resolves against the server list (3/3) — starting empty"));
}

// No catalog is scripted, so the load fails. Shuffle and connect must then return without effect,
// and the future of connect() must still complete with nothing dialled.
TEST_F(MultiHopCubitTest, AFailedLoadLeavesTheGridEmpty) {
  open();
  EXPECT_TRUE(st().servers.empty());
  EXPECT_TRUE(logHas("Multi Hop load failed: no VPN2 catalog: no catalog"));
  cubit->aiShuffle();
  EXPECT_TRUE(st().chain.empty());
  toolkit::testing::await(cubit->connect());
  EXPECT_EQ(daemon.callCount("connect"), 0);
}

// Runs the same stored chain against two selected servers. With FR, the exit, the memory holds and
// the button disconnects; with US it does not, and the button offers a switch.
TEST_F(MultiHopCubitTest, ADialledChainCountsOnlyWhileItsExitIsTheSelectedServer) {
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"US", "DE", "FR"})));
  prefs->setMultiHopChain({K("DE"), K("FR")}).ignore();
  prefs->setMultiHopDialledChain({K("DE"), K("FR")}).ignore();
  prefs->setSelectedServer(S("FR").id()).ignore();
  // The tunnel and the three preferences are set before open(), because the dialled chain is
  // seeded once, in onInit().
  tunnelIs("connected");
  open();
  EXPECT_EQ(st().status, VS::connected);
  EXPECT_EQ(st().dialledChain, (std::vector<std::string>{K("DE"), K("FR")}));
  EXPECT_TRUE(logHas("T4R-128: Multi Hop seeding tunnel state=connected dialled=[" + K("DE") +
                     ", " + K("FR") + "]"));
  EXPECT_FALSE(st().isSwitch()) << "the tunnel carries this chain: the button disconnects";

  // Another server was selected since: the memory no longer describes the tunnel.
  prefs->setSelectedServer(S("US").id()).ignore();
  open();
  EXPECT_TRUE(st().dialledChain.empty());
  EXPECT_TRUE(logHas("T4R-128: last Multi Hop exit " + K("FR") +
                     " is not the server the app is on (" + K("US") +
                     ") — the live tunnel is not this chain"));
  // The memory is left out of the state but not erased from the preferences, so it can count again
  // once its exit is the selected server.
  EXPECT_EQ(prefs->multiHopDialledChain(), (std::vector<std::string>{K("DE"), K("FR")}));
  EXPECT_TRUE(st().isSwitch()) << "so the button offers a reconnect";

  // The reconnect: a user disconnect first, then the chain on screen.
  auto dial = cubit->connect();
  // The old tunnel must be taken down before the new dial goes out. The tunnel before it was only
  // reported by the daemon, not dialled, so the dial that follows is connect call number 1.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("disconnect") == 1; }));
  bringUp(1);
  toolkit::testing::await(dial);
  EXPECT_EQ(daemon.calls("disconnect").back(), (json{{"reason", "user"}}));
  EXPECT_TRUE(
      logHas("T4R-128: previous chain torn down, now dialling [" + K("DE") + ", " + K("FR") + "]"));
  EXPECT_TRUE(logHas("T4R-174: disconnect reason=user"));
  EXPECT_EQ(st().dialledChain, (std::vector<std::string>{K("DE"), K("FR")}));
  EXPECT_TRUE(killSwitch->userInitiated());
  // The tunnel side recorded the exit as the server the app is on.
  EXPECT_EQ(prefs->selectedServerId(), S("FR").id());
}

// Covers live tunnels for which the chain on screen offers no switch: one hop or none is not a
// complete chain, so the tap can only mean disconnect.
TEST_F(MultiHopCubitTest, TheMainButtonDisconnectsALiveTunnelThatIsNotASwitch) {
  struct Case {
    const char* what;
    const char* phase;
    std::vector<const char*> chain;
  };
  const Case cases[] = {
      {"connected with one hop", "connected", {"DE"}},
      {"connected with no chain", "connected", {}},
      {"connecting from elsewhere", "knocking", {}},
  };
  // The cases share one daemon and its call counts add up, which is why the expected number of
  // disconnects grows from 1 to 3 while connect stays at 0.
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"US", "DE", "FR"})));
  int disconnects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> keys;
    for (const char* iso : c.chain) keys.push_back(K(iso));
    // An empty list matters as well: it clears the chain that the case before it stored.
    prefs->setMultiHopChain(keys).ignore();
    tunnelIs(c.phase);
    open();
    ASSERT_FALSE(st().isSwitch());
    // In the "knocking" case the tunnel is coming up but this cubit started no dial, so the tap is
    // not ignored as it would be during its own dial.
    toolkit::testing::await(cubit->connect());
    EXPECT_EQ(daemon.callCount("disconnect"), ++disconnects);
    EXPECT_EQ(daemon.callCount("connect"), 0);
    EXPECT_EQ(daemon.calls("disconnect").back(), (json{{"reason", "user"}}));
    EXPECT_TRUE(killSwitch->userInitiated());
  }
}

TEST_F(MultiHopCubitTest, TapsWhileTheTabsOwnDialRunsAreIgnored) {
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"US", "DE", "FR"})));
  prefs->setMultiHopChain({K("US"), K("DE")}).ignore();
  open();
  // The future is kept and not awaited. The dial hangs until bringUp() reports the tunnel up, and
  // that gap is where the extra tap and the grid change take place.
  auto dial = cubit->connect();
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  // Without the status connecting, the tap below would prove little: for a tunnel that is coming
  // up from elsewhere the same tap disconnects.
  ASSERT_TRUE(loopUntil([&] { return st().status == VS::connecting; }));
  EXPECT_TRUE(cubit->dialInFlight());
  toolkit::testing::await(cubit->connect());
  EXPECT_TRUE(logHas("T4R-128: Multi Hop tap ignored — a dial is already in flight"));
  EXPECT_EQ(daemon.callCount("disconnect"), 0);
  EXPECT_EQ(daemon.callCount("connect"), 1);
  // The grid stays usable meanwhile.
  cubit->removeHop(S("US"));
  EXPECT_EQ(codesOf(st().chain), std::vector<std::string>{"DE"});
  bringUp(1);
  toolkit::testing::await(dial);
  // What is stored is the chain on screen when the dial ended.
  EXPECT_EQ(prefs->multiHopDialledChain(), std::vector<std::string>{K("DE")});
  EXPECT_FALSE(cubit->dialInFlight());
}

TEST_F(MultiHopCubitTest, ARefusedChainIsLoggedAndNotRecorded) {
  // A chain saved before the catalog stopped publishing it.
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"US", "DE", "FR"}, {{"DE", "US"}})));
  // FR and US are both in the catalog, so the chain is restored although only DE → US is
  // published. Restoring checks the countries; the pair is refused at the dial, before any connect
  // call reaches the daemon.
  prefs->setMultiHopChain({K("FR"), K("US")}).ignore();
  open();
  ASSERT_EQ(codesOf(st().chain), (std::vector<std::string>{"FR", "US"}));
  toolkit::testing::await(cubit->connect());
  EXPECT_TRUE(logHas("Multi Hop connect failed: VpnConnectException(VpnFailure("));
  EXPECT_TRUE(logHas("no chain between these countries"));
  EXPECT_EQ(daemon.callCount("connect"), 0);
  EXPECT_TRUE(st().dialledChain.empty());
  EXPECT_TRUE(prefs->multiHopDialledChain().empty());
  EXPECT_FALSE(cubit->dialInFlight());
}

TEST_F(MultiHopCubitTest, AWriteThatFailsEndsTheAttemptAsAFailure) {
  // A store without a file: every write reports its failure.
  useStore(PreferenceStore::InMemory("no data directory"));
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"US", "DE"})));
  open();
  // The failed write does not stop the chain on screen from filling, or the dial below would never
  // reach the daemon.
  cubit->toggleServer(S("US"));
  cubit->toggleServer(S("DE"));
  auto dial = cubit->connect();
  bringUp(1);
  toolkit::testing::await(dial);
  EXPECT_TRUE(logHas("Multi Hop connect failed: "));
  // The tunnel was reported up, yet the chain does not count as dialled, because the attempt ended
  // on the failed write.
  EXPECT_TRUE(st().dialledChain.empty());
  EXPECT_FALSE(cubit->dialInFlight());
}

TEST_F(MultiHopCubitTest, ADialThatEndsAfterCloseStoresNothing) {
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"US", "DE"})));
  prefs->setMultiHopChain({K("US"), K("DE")}).ignore();
  open();
  auto dial = cubit->connect();
  // Closing only after the daemon has the call makes sure that a dial is truly under way; an
  // earlier close would test a different path.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("connect") == 1; }));
  toolkit::testing::await(cubit->close());
  bringUp(1);
  toolkit::testing::await(dial);
  EXPECT_TRUE(prefs->multiHopDialledChain().empty());
  EXPECT_TRUE(st().dialledChain.empty());
  // The dial itself went on: the tunnel came up and the repository recorded it.
  EXPECT_EQ(repo->lastState(), VS::connected);
}

TEST_F(MultiHopCubitTest, TheStatusFollowsTheRepository) {
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"US", "DE"})));
  open();
  EXPECT_EQ(st().status, VS::disconnected);
  tunnelIs("connected");
  EXPECT_EQ(st().status, VS::connected);
  // The disconnect goes straight to the repository, so the cubit can learn of it only through its
  // subscription.
  toolkit::testing::await(repo->disconnect("user"));
  settle();
  EXPECT_EQ(st().status, VS::disconnected);
  // Closed: no more states.
  toolkit::testing::await(cubit->close());
  // The repository still takes in the new phase; the closed cubit keeps the last status it had,
  // which is disconnected.
  tunnelIs("connected");
  EXPECT_EQ(st().status, VS::disconnected);
}

}  // namespace
}  // namespace kelbo::app
