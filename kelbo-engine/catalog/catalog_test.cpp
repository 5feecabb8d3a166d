/*
 * Checks parsing, the country and chain summaries, and the weighted ordering of nodes. Test
 * documents are built as JSON and go through Parse, so most ordering tests cover decoding as well.
 * ScriptedRand replaces the random source: its scripted draws fix the resulting order, and the
 * bounds it records reveal the total weight left before each draw. The last test uses real random
 * numbers and checks a proportion instead of an exact order.
 */
#include "kelbo-engine/catalog/catalog.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace kelbo::catalog {
namespace {

// Draws scripted values and records every bound asked for.
class ScriptedRand : public Rand {
 public:
  explicit ScriptedRand(std::deque<int64_t> values) : values_(std::move(values)) {}
  int64_t Intn(int64_t n) override {
    bounds.push_back(n);
    EXPECT_GE(n, 1);
    // Once the script is used up, each draw is 0, so tests that don't care about the order can
    // pass an empty script.
    int64_t v = values_.empty() ? 0 : values_.front();
    if (!values_.empty()) values_.pop_front();
    EXPECT_LT(v, n);
    return v;
  }
  std::vector<int64_t> bounds;

 private:
  std::deque<int64_t> values_;
};

base::OrderedJson WgEntry(const std::string& addr, int port, const std::string& path = "wg") {
  return {{"address", addr}, {"port", port}, {"path", path}, {"transport", "udp"}};
}

// A null weight leaves the key out, so the node gets the default of 100. An empty entry list is
// replaced by one WireGuard entry; a test that needs a node without one must pass an entry with
// another path, such as "ws".
base::OrderedJson NodeJson(const std::string& id, const std::string& iso, const std::string& city,
                           base::OrderedJson weight = nullptr,
                           base::OrderedJson entries = base::OrderedJson::array(),
                           std::vector<std::string> tags = {}) {
  base::OrderedJson n;
  n["id"] = id;
  n["public_key"] = "pk-" + id;
  n["country_iso"] = iso;
  n["city"] = city;
  if (!weight.is_null()) n["weight"] = weight;
  n["tags"] = tags;
  if (entries.empty()) entries.push_back(WgEntry("198.51.100.1", 51820));
  n["entry_points"] = entries;
  return n;
}

Catalog MustParse(const base::OrderedJson& doc) {
  auto c = Parse(base::Dump(doc));
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // After a failure the test goes on with an empty Catalog.
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? *c : Catalog{};
}

std::vector<std::string> Keys(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.Key());
  return out;
}

TEST(Parse, ReadsEveryField) {
  base::OrderedJson doc = {
      {"fmt", "catalog/1"},
      {"network_id", "net"},
      {"version", 7},
      {"issued_at", 100},
      {"expires_at", 200},
      {"api", {{"base_urls", {"https://a.test"}}, {"addresses", {"192.0.2.1:443"}}}},
      {"persistent_keepalive_sec", 25},
      {"path_policy",
       {{"ladder", {{"failures_per_entry", 2}, {"entries_before_fallback", 3}}},
        {"probe", {{"window_sec", 1.5}}}}},
      {"nodes", {NodeJson("n1", "de", "Berlin", 300)}},
      {"awg_params", {{"jc", 4}}},
      {"multihop_pairs", {{{"entry_node", "n1"}, {"exit_node", "n1"}, {"entry_port", 443}}}},
      {"unknown", true},
  };
  doc["nodes"][0]["tls"] = {{"address", "203.0.113.9"}, {"port", 443}, {"sha256", "ab"}};
  Catalog c = MustParse(doc);
  EXPECT_EQ(c.version, 7);
  EXPECT_EQ(c.api.base_urls, std::vector<std::string>{"https://a.test"});
  EXPECT_EQ(c.api.addresses, std::vector<std::string>{"192.0.2.1:443"});
  EXPECT_EQ(c.persistent_keepalive_sec, 25);
  EXPECT_EQ(c.path_policy.ladder.failures_per_entry, 2);
  EXPECT_TRUE(c.path_policy.ladder.RefreshCatalogBeforeTerminal());  // absent counts as true
  EXPECT_DOUBLE_EQ(c.path_policy.probe.window_sec, 1.5);
  ASSERT_EQ(c.nodes.size(), 1u);
  EXPECT_EQ(c.nodes[0].EffectiveWeight(), 300);
  ASSERT_TRUE(c.nodes[0].tls);
  EXPECT_EQ(c.nodes[0].tls->HostPort(), "203.0.113.9:443");
  EXPECT_EQ(c.nodes[0].entry_points[0].HostPort(), "198.51.100.1:51820");
  EXPECT_EQ(c.awg_params, R"({"jc":4})");
  ASSERT_EQ(c.multihop_pairs.size(), 1u);
  EXPECT_EQ(c.multihop_pairs[0].entry_port, 443);

  // The second pass covers explicit values: null for awg_params and weight must count as absent,
  // while false for the ladder flag must override its default of true.
  doc["awg_params"] = nullptr;
  doc["path_policy"]["ladder"]["refresh_catalog_before_terminal"] = false;
  doc["nodes"][0]["weight"] = nullptr;
  Catalog c2 = MustParse(doc);
  EXPECT_EQ(c2.awg_params, "");
  EXPECT_FALSE(c2.path_policy.ladder.RefreshCatalogBeforeTerminal());
  EXPECT_EQ(c2.nodes[0].EffectiveWeight(), 100);
}

TEST(Parse, MalformedDocumentsAreErrors) {
  // One fault per document: no JSON at all, a cut-off object, a wrong top-level type, then wrong
  // types inside single fields and nested lists. The last number is 2^64 - 1, which does not fit
  // int64_t and must be refused rather than wrapped.
  const std::vector<std::string> bad = {"",
                                        "{",
                                        "[]",
                                        R"({"version":"7"})",
                                        R"({"nodes":{}})",
                                        R"({"nodes":[{"weight":1.5}]})",
                                        R"({"nodes":[{"tags":[1]}]})",
                                        R"({"nodes":[{"entry_points":[{"port":"443"}]}]})",
                                        R"({"api":{"base_urls":"https://a"}})",
                                        R"({"multihop_pairs":[7]})",
                                        R"({"version":18446744073709551615})"};
  for (const std::string& text : bad) {
    auto c = Parse(text);
    ASSERT_FALSE(c) << text;
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(c.error().message().rfind("catalog: payload does not decode: ", 0), 0u)
        << c.error().message();
  }
}

TEST(Countries, GroupsByUpperCaseCodeWithExactCities) {
  // "de" and "DE" fall into one group of three nodes, "e" is dropped for its empty code, and "d"
  // counts for NL without adding a city.
  Catalog c = MustParse(
      {{"nodes",
        {NodeJson("a", "de", "Berlin"), NodeJson("b", "de", "berlin"),
         NodeJson("c", "DE", "Berlin"), NodeJson("d", "nl", ""), NodeJson("e", "", "Nowhere"),
         NodeJson("f", "AT", "Wien"), NodeJson("g", "AT", "Graz")}}});
  std::vector<Vpn2Country> want = {
      {"AT", {"Graz", "Wien"}, 2}, {"DE", {"Berlin", "berlin"}, 3}, {"NL", {}, 1}};
  EXPECT_EQ(c.Countries(), want);
  auto summary = Vpn2Catalog::Of(c).ToJson();
  EXPECT_EQ(base::Dump(summary["countries"][2]), R"({"iso":"NL","cities":null,"nodes":1})");
  EXPECT_TRUE(summary["chains"].is_null());

  Catalog empty = MustParse({{"version", 3}});
  EXPECT_EQ(base::Dump(Vpn2Catalog::Of(empty).ToJson()),
            R"({"version":3,"countries":[],"chains":null})");
  EXPECT_EQ(base::Dump(Vpn2Catalog::Error("no catalog").ToJson()), R"({"error":"no catalog"})");
}

// Entry nodes e1 (DE), e2 (DE, leaving), e3 (DE, no WireGuard entry); exits x1 (NL), x2 (SE).
base::OrderedJson ChainDoc() {
  // Three of the six pairs are usable, those with ports 4001, 4002 and 4006, and all run from DE
  // to NL. The others each break one rule: an entry node without WireGuard, a port of 0, an
  // unknown exit node. Pair e1 to x1 appears twice with different ports on purpose.
  return {{"nodes",
           {NodeJson("e1", "de", "", nullptr,
                     {WgEntry("192.0.2.10", 51820, "tls"), WgEntry("192.0.2.11", 51820, "")}),
            NodeJson("e2", "DE", "", nullptr, {}, {"leave"}),
            NodeJson("e3", "DE", "", nullptr, {WgEntry("192.0.2.30", 443, "ws")}),
            NodeJson("x1", "nl", "", 300, {}, {"fast"}), NodeJson("x2", "SE", "")}},
          {"multihop_pairs",
           {{{"entry_node", "e1"}, {"exit_node", "x1"}, {"entry_port", 4001}},
            {{"entry_node", "e2"}, {"exit_node", "x1"}, {"entry_port", 4002}},
            {{"entry_node", "e3"}, {"exit_node", "x2"}, {"entry_port", 4003}},
            {{"entry_node", "e1"}, {"exit_node", "x2"}, {"entry_port", 0}},
            {{"entry_node", "e1"}, {"exit_node", "nobody"}, {"entry_port", 4005}},
            {{"entry_node", "e1"}, {"exit_node", "x1"}, {"entry_port", 4006}}}}};
}

TEST(Chains, QualifyingPairsOnceSorted) {
  Catalog c = MustParse(ChainDoc());
  // The three usable pairs collapse into one chain. The SE exit is missing because neither of its
  // pairs qualifies.
  EXPECT_EQ(c.Chains(), (std::vector<Vpn2Chain>{{"DE", "NL"}}));
}

TEST(ChainOrder, BuildsCandidatesThroughTheEntryNode) {
  Catalog c = MustParse(ChainDoc());
  // A draw of 0 takes the first candidate left, so the result keeps the order in which the pairs
  // are published.
  ScriptedRand rand({0, 0, 0});
  // The blanks and lower case check that the country argument is normalised before it is compared.
  auto got = c.ChainOrder(" de ", "NL", {}, false, rand);
  ASSERT_TRUE(got) << got.error().message();
  // Both e1 pairs yield a candidate with the same key; they differ only in the port.
  EXPECT_EQ(Keys(*got), (std::vector<std::string>{"x1@e1", "x1@e2", "x1@e1"}));
  const Node& first = (*got)[0];
  EXPECT_TRUE(first.IsChain());
  EXPECT_EQ(first.via, "e1");
  EXPECT_EQ(first.via_port, 4001);
  // A two-hop candidate has a single entry point: the address of the entry node's first WireGuard
  // entry, with the pair's port in place of its own 51820.
  ASSERT_EQ(first.entry_points.size(), 1u);
  EXPECT_EQ(first.entry_points[0].address, "192.0.2.11");  // first WireGuard entry, empty path
  EXPECT_EQ(first.entry_points[0].port, 4001);
  EXPECT_EQ(first.entry_points[0].path, "wg");
  EXPECT_EQ(first.entry_points[0].transport, "udp");
  EXPECT_FALSE(first.tls);
  EXPECT_FALSE(first.Leaving());
  EXPECT_TRUE((*got)[1].Leaving());  // through a leaving entry
  EXPECT_EQ((*got)[1].tags, (std::vector<std::string>{"fast", "leave"}));
  EXPECT_EQ(c.nodes[3].tags, (std::vector<std::string>{"fast"}));  // catalog untouched
  // Weights are the exit node's: three candidates of 300.
  EXPECT_EQ(rand.bounds, (std::vector<int64_t>{900, 600, 300}));
}

TEST(ChainOrder, ExclusionsAndLeaving) {
  Catalog c = MustParse(ChainDoc());
  ScriptedRand rand({});
  // Exclusion goes by the combined key, so this one entry removes both e1 candidates, with ports
  // 4001 and 4006, and leaves the one through e2.
  auto excl = c.ChainOrder("DE", "NL", {"x1@e1"}, false, rand);
  ASSERT_TRUE(excl);
  EXPECT_EQ(Keys(*excl), (std::vector<std::string>{"x1@e2"}));
  auto by_id = c.ChainOrder("DE", "NL", {"x1"}, false, rand);  // the exit id alone: no effect
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->size(), 3u);
  // The exclusion removes the e1 candidates and skip_leaving the one through e2, so nothing is
  // left and the error is returned.
  auto skip = c.ChainOrder("DE", "NL", {"x1@e1"}, true, rand);
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error().message(), "catalog: no chain between these countries");
  EXPECT_TRUE(skip.error().Is<NoChain>());
  // e3 has no WireGuard entry and e1→x2 has port 0: nothing reaches SE.
  EXPECT_FALSE(c.ChainOrder("", "SE", {}, false, rand));
  // No published pair starts at an NL node, so leaving the exit country open does not help.
  EXPECT_FALSE(c.ChainOrder("NL", "", {}, false, rand));
}

TEST(Order, FiltersThenShufflesByWeight) {
  Catalog c = MustParse(
      {{"nodes",
        {NodeJson("a", "de", "", 100), NodeJson("b", "DE", "", 0), NodeJson("c", "de", "", 300),
         NodeJson("d", "DE", "", nullptr, {WgEntry("192.0.2.4", 443, "ws")}),
         NodeJson("e", "DE", "", nullptr, {}, {"leave"}), NodeJson("f", "NL", "", 100)}}});
  // Weight 0 is left out; d has no WireGuard entry and no TLS entry.
  ScriptedRand rand({150, 0, 0});
  auto got = c.Order("de", {}, false, rand);
  ASSERT_TRUE(got);
  // Pool a(100) c(300) e(100): 150 falls in c; then a(100) e(100): 0 → a; then e.
  EXPECT_EQ(Keys(*got), (std::vector<std::string>{"c", "a", "e"}));
  EXPECT_EQ(rand.bounds, (std::vector<int64_t>{500, 200, 100}));

  ScriptedRand r2({});
  // Of the DE candidates, a is excluded by its id and e is skipped as leaving, which leaves c. The
  // blank and tab around the code must be ignored.
  auto skip = c.Order(" DE\t", {"a"}, true, r2);
  ASSERT_TRUE(skip);
  EXPECT_EQ(Keys(*skip), (std::vector<std::string>{"c"}));
  auto all = c.Order("", {}, false, r2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);  // every country; b (weight 0) and d left out

  auto none = c.Order("FR", {}, false, r2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "catalog: no node in this country");
  EXPECT_TRUE(none.error().Is<NoNode>());
}

TEST(Order, TLSOnlyNodeIsACandidateAndZeroWeightsAllCountAsOne) {
  // Its one entry point is not WireGuard, so only the TLS entry added below makes this node a
  // candidate.
  base::OrderedJson tls_only = NodeJson("t", "SE", "", 0, {WgEntry("192.0.2.5", 443, "ws")});
  tls_only["tls"] = {{"address", "192.0.2.5"}, {"port", 443}, {"sha256", "00"}};
  Catalog c = MustParse({{"nodes", {tls_only, NodeJson("u", "SE", "", -5)}}});
  // With no positive weight among the candidates, the nodes stay in and weigh 1 each, unlike the
  // test above, where weight 0 was left out beside positive ones. The first bound is therefore 2,
  // and a draw of 1 picks the second node, u.
  ScriptedRand rand({1, 0});
  auto got = c.Order("se", {}, false, rand);
  ASSERT_TRUE(got);
  EXPECT_EQ(Keys(*got), (std::vector<std::string>{"u", "t"}));
  EXPECT_EQ(rand.bounds, (std::vector<int64_t>{2, 1}));
}

TEST(WeightedShuffle, HostileWeightsDoNotOverflow) {
  std::vector<Node> pool(3);
  pool[0].id = "a";
  pool[0].weight = INT64_MAX;
  pool[1].id = "b";
  pool[1].weight = INT64_MAX;
  pool[2].id = "c";
  // The weights are INT64_MAX twice and the default 100, so a plain sum would overflow; the bound
  // must stop at INT64_MAX. The largest draw below that bound still falls within a's share, and
  // the zeros then take b and c in turn.
  ScriptedRand rand({INT64_MAX - 1, 0, 0});
  auto out = weightedShuffle(pool, rand);
  EXPECT_EQ(Keys(out), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rand.bounds[0], INT64_MAX);
}

TEST(WeightedShuffle, HeavierNodesComeFirstMoreOften) {
  std::vector<Node> pool(2);
  pool[0].id = "light";
  pool[1].id = "heavy";
  pool[1].weight = 300;
  // The cryptographic source, so the outcome differs from run to run. "light" has no weight and
  // counts as 100 against 300, which puts "heavy" first in three rounds out of four.
  SourceRand rand;
  int heavy_first = 0;
  constexpr int kRounds = 4000;
  // The pool is passed by value, so each round starts from the same order with "light" in front.
  for (int i = 0; i < kRounds; ++i) heavy_first += weightedShuffle(pool, rand)[0].id == "heavy";
  // Expected 3000 of 4000; the bounds are many standard deviations wide.
  EXPECT_GT(heavy_first, 2800);
  // The standard deviation is the root of 4000 * 0.75 * 0.25, about 27, so a limit 200 away from
  // the mean is over seven deviations out. Fewer rounds would need wider limits in proportion.
  EXPECT_LT(heavy_first, 3200);
}

}  // namespace
}  // namespace kelbo::catalog
