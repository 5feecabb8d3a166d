// The server list's holder over the real repository and tunnel client, talking to a stand-in
// daemon on a real socket.
#include "kelbo/presentation/servers/servers_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/data/vpn/vpn_test_fixture.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tunnel_client::testing::loopUntil;

// Keeps the order, so comparing the result checks sorting as well as content.
std::vector<std::string> namesOf(const std::vector<CountryGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.name());
  return out;
}

// Countries are listed in the order given, so a test can pass them unsorted and see the grouping
// sort them.
json catalogOf(std::initializer_list<const char*> codes) {
  json countries = json::array();
  for (const char* c : codes) countries.push_back({{"iso", c}, {"nodes", 1}});
  return json{{"version", 7}, {"countries", countries}, {"chains", json::array()}};
}

TEST(CountryGroupTest, GroupsByUpperCaseCodeAndSortsByLowerCaseName) {
  // Two servers of one country (codes in either case), names whose order changes with case.
  const VpnServer de1(1, "Germany", "DE");
  const VpnServer de2(2, "Berlin", "de");
  const VpnServer is(3, "iceland", "IS");
  const VpnServer ie(4, "Ireland", "IE");
  const VpnServer at(5, "Austria", "AT");
  const auto groups = CountryGroup::groupAll({de1, is, de2, ie, at});
  // Codes first appear as DE, IS, IE, AT; the folded names then sort as austria, germany, iceland,
  // ireland. Without folding, "iceland" would come after "Ireland", because lower-case ASCII
  // letters follow the upper-case ones.
  EXPECT_EQ(namesOf(groups),
            (std::vector<std::string>{"Austria", "Germany", "iceland", "Ireland"}));
  // "Berlin" is missing from the names above because a group takes its name from its first server,
  // here "Germany"; the code "de" still joins it under the key "DE".
  const CountryGroup& de = groups[1];
  EXPECT_EQ(de.key(), "DE");
  EXPECT_EQ(de.iso(), "DE");
  ASSERT_EQ(de.servers().size(), 2u);
  EXPECT_EQ(de.servers()[0].id(), 1);
  EXPECT_EQ(de.servers()[1].id(), 2);
  EXPECT_TRUE(de.hasMultiple());
  EXPECT_FALSE(groups[0].hasMultiple());
  EXPECT_EQ(de.first().id(), 1);
  EXPECT_TRUE(CountryGroup::groupAll({}).empty());
}

TEST(CountryGroupTest, SearchTrimsFoldsCaseAndLooksOnlyAtNames) {
  ServersState s;
  s.groups = CountryGroup::groupAll({VpnServer::fromIso("DE"), VpnServer::fromIso("SE"),
                                     VpnServer::fromIso("US"), VpnServer::fromIso("SD")});
  struct Case {
    const char* query;
    std::vector<std::string> shown;
  };
  // Blank queries show all four groups. "us" finds nothing, as it is only a code and not part of
  // "united states", and the no-break and ideographic spaces around "sweden" are trimmed like
  // ASCII ones.
  const Case cases[] = {
      {"", {"Germany", "Sudan", "Sweden", "United States"}},
      {"  \t", {"Germany", "Sudan", "Sweden", "United States"}},
      {"  GER  ", {"Germany"}},
      // Not Germany by its code: every name with a "d" followed by an "e".
      {"DE", {"Sweden"}},
      {"us", {}},
      {"\u00a0sweden\u3000", {"Sweden"}},
      {"zz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    s.query = c.query;
    EXPECT_EQ(namesOf(s.matching()), c.shown);
  }
}

TEST(CountryGroupTest, FoldCaseCoversMoreThanAscii) {
  // The first letter takes two bytes in UTF-8, so lowering byte by byte as ASCII would leave it
  // upper case.
  EXPECT_EQ(foldCase("ÅLAND Islands"), "åland islands");
  // Only the ends are trimmed; the space between the letters stays.
  EXPECT_EQ(trimSpace("\u2003 x y \n"), "x y");
  // Bytes that are not UTF-8 are kept, only ASCII is lowered.
  EXPECT_EQ(foldCase(std::string("A\xff")), std::string("a\xff"));
}

// Runs a cubit over the base fixture's repository and daemon, and records what it emits so that
// tests can check the sequence of states as well as the last one.
class ServersCubitTest : public testing::VpnFixture {
 protected:
  void TearDown() override {
    // The cubit is closed and released before the base fixture takes down what it works with. A
    // test that already reset it skips the close.
    if (cubit) toolkit::testing::await(cubit->close());
    cubit.reset();
    VpnFixture::TearDown();
  }

  ServersCubit& open() {
    cubit = std::make_shared<ServersCubit>(repo);
    emitted.clear();
    // Listens before any load, so the loading state is caught too. The initial state is not
    // replayed, so the counts below cover only later emissions.
    recorder = cubit->stream().listen([this](const ServersState& s) { emitted.push_back(s); });
    return *cubit;
  }

  void settle() {
    // The condition never holds, so the loop runs for the whole 30 ms. This gives pending stream
    // events time to reach `emitted`, and gives an unwanted extra event time to show up.
    toolkit::runLoopUntil([] { return false; }, 30ms);
  }

  std::shared_ptr<ServersCubit> cubit;
  std::vector<ServersState> emitted;
  toolkit::StreamSubscription recorder;
};

TEST_F(ServersCubitTest, FetchesTheCatalogShowsTheSpinnerAndLogsTheGroups) {
  // The codes are unsorted and one is in lower case, yet the groups below come out sorted by name
  // and that one is logged as DE.
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"US", "de", "FR"})));
  const VpnServer fr = VpnServer::fromIso("FR");
  open();
  EXPECT_TRUE(cubit->state().loading);
  toolkit::testing::await(cubit->load(fr));
  settle();
  // One emission for the spinner and one for the list.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_TRUE(emitted[0].loading);
  EXPECT_FALSE(emitted[0].failed);
  EXPECT_EQ(emitted[0].selected, fr);
  EXPECT_TRUE(emitted[0].groups.empty());
  const ServersState& s = cubit->state();
  EXPECT_FALSE(s.loading);
  EXPECT_FALSE(s.failed);
  // The second emission does not mention the server; it is carried over from the loading state.
  EXPECT_EQ(s.selected, fr);
  EXPECT_EQ(namesOf(s.groups), (std::vector<std::string>{"France", "Germany", "United States"}));
  // Each country has a single server here, so none counts as multi-city.
  EXPECT_TRUE(logHas("Servers grouped: 3 countries; multi-city=0\n"));
  EXPECT_TRUE(logHas("  group \"France\" iso=FR servers=1\n"));
  EXPECT_TRUE(logHas("  group \"Germany\" iso=DE servers=1\n"));
  EXPECT_TRUE(logHas("  group \"United States\" iso=US servers=1\n"));
}

TEST_F(ServersCubitTest, ACachedListShowsAtOnceWithoutSpinnerOrLog) {
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"JP", "CH"})));
  // Fills the repository's cache before the cubit exists, which sends load() down its cached
  // branch.
  toolkit::testing::await(repo->fetchServers());
  // Taken after the first fetch, so an equal count at the end proves that load() asked the daemon
  // for nothing.
  const int fetched = daemon.callCount("catalog");
  open();
  auto f = cubit->load(std::nullopt);
  // Done before the loop ran once: nothing was awaited.
  EXPECT_TRUE(f.isDone());
  settle();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_FALSE(emitted[0].loading);
  EXPECT_EQ(emitted[0].selected, std::nullopt);
  EXPECT_EQ(namesOf(emitted[0].groups), (std::vector<std::string>{"Japan", "Switzerland"}));
  EXPECT_EQ(daemon.callCount("catalog"), fetched);
  // Groups are logged only after a fetch, not when they come from the cache.
  EXPECT_FALSE(logHas("Servers grouped"));
}

TEST_F(ServersCubitTest, AFailedFetchIsLoggedAndRetriedWithTheSameServer) {
  const VpnServer jp = VpnServer::fromIso("JP");
  // The daemon answers with an error instead of countries.
  open();
  // The await returns normally although the fetch fails: load() catches the error and turns it
  // into the failed state.
  toolkit::testing::await(cubit->load(jp));
  EXPECT_FALSE(cubit->state().loading);
  EXPECT_TRUE(cubit->state().failed);
  EXPECT_TRUE(cubit->state().groups.empty());
  EXPECT_TRUE(logHas("Servers load failed: no VPN2 catalog: no catalog"));

  // A retry goes back through the spinner while the cache is still empty.
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"JP"})));
  // Drops the first attempt's states, so the count below covers the retry alone.
  emitted.clear();
  toolkit::testing::await(cubit->retry());
  settle();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_TRUE(emitted[0].loading);
  // The loading state already clears the earlier failure, so spinner and error do not show
  // together.
  EXPECT_FALSE(emitted[0].failed);
  EXPECT_FALSE(cubit->state().failed);
  // retry() was given no server; it took this one from the state the failed load left behind.
  EXPECT_EQ(cubit->state().selected, jp);
  EXPECT_EQ(namesOf(cubit->state().groups), std::vector<std::string>{"Japan"});
}

TEST_F(ServersCubitTest, RetryGoesStraightToTheListWhenSomeoneElseFilledTheCache) {
  // Stopping the daemon makes the first load fail as unreachable, a different failure from an
  // error reply.
  daemon.stop();
  open();
  toolkit::testing::await(cubit->load(std::nullopt));
  ASSERT_TRUE(cubit->state().failed);
  EXPECT_TRUE(logHas("Servers load failed: no VPN2 catalog: service unreachable"));
  daemon.start();
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"NO"})));
  // Goes to the repository directly, so the cache fills while the cubit still holds its failed
  // state.
  toolkit::testing::await(repo->fetchServers());
  emitted.clear();
  toolkit::testing::await(cubit->retry());
  settle();
  // A single emission: the cached branch skips the spinner and clears the failure in the same step
  // that brings the list.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_FALSE(emitted[0].loading);
  EXPECT_FALSE(emitted[0].failed);
  EXPECT_EQ(namesOf(emitted[0].groups), std::vector<std::string>{"Norway"});
}

TEST_F(ServersCubitTest, AFetchEndingAfterCloseEmitsAndLogsNothing) {
  // The failing run comes first because both share one repository. A success would fill the cache,
  // and the next load() would then finish at once instead of being closed during a fetch.
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    if (fails) {
      daemon.on("catalog", FakeDaemon::Action::ok(json{{"error", "down"}}));
    } else {
      daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"IT"})));
    }
    open();
    auto f = cubit->load(std::nullopt);
    // load() has already emitted its spinner and is waiting for the daemon, so the close lands in
    // the middle of the fetch.
    toolkit::testing::await(cubit->close());
    settle();
    // Removes the spinner state sent before the close; whatever is recorded from here on would
    // come from the finished fetch.
    emitted.clear();
    // The load still runs to its end after the close and completes without an error in both runs.
    toolkit::testing::await(f);
    settle();
    EXPECT_TRUE(emitted.empty());
    EXPECT_FALSE(logHas("Servers grouped"));
    cubit.reset();
  }
  // The failure is still logged: it happened.
  EXPECT_TRUE(logHas("Servers load failed: no VPN2 catalog: down"));
}

TEST_F(ServersCubitTest, OneGroupExpandsAtATimeAndTheQueryLeavesItAlone) {
  daemon.on("catalog", FakeDaemon::Action::ok(catalogOf({"DE", "SE"})));
  open();
  toolkit::testing::await(cubit->load(std::nullopt));
  cubit->toggleExpand("DE");
  EXPECT_EQ(cubit->state().expandedKey, "DE");
  // Expanding another group replaces the stored key, so "DE" collapses without a toggle of its
  // own.
  cubit->toggleExpand("SE");
  EXPECT_EQ(cubit->state().expandedKey, "SE");
  cubit->setQuery("  ger");
  EXPECT_EQ(cubit->state().query, "  ger");
  EXPECT_EQ(cubit->state().expandedKey, "SE");
  // The state keeps the leading spaces as typed; matching() trims them for the search only.
  EXPECT_EQ(namesOf(cubit->state().matching()), std::vector<std::string>{"Germany"});
  cubit->setQuery("");
  // Toggling the group that is already open clears the key.
  cubit->toggleExpand("SE");
  EXPECT_EQ(cubit->state().expandedKey, std::nullopt);

  // The clearing flag wins over a key given in the same copy.
  const ServersState s = cubit->state().copyWith({.expandedKey = "DE", .clearExpanded = true});
  EXPECT_EQ(s.expandedKey, std::nullopt);
}

}  // namespace
}  // namespace kelbo::app
