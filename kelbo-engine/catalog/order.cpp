/*
 * Picks the nodes to try and their order, either for one node or for an entry and exit pair. Order
 * and ChainOrder filter the catalog into copies, prefer those of positive weight, and pass them to
 * a weighted shuffle that tends to put heavier nodes first. When the filters leave nothing, the
 * caller gets an error rather than an empty list.
 */
#include "kelbo-engine/catalog/catalog.h"

#include <limits>

namespace kelbo::catalog {

namespace {

// Trims and uppercases ASCII only, so " de\n" becomes "DE". A blank country becomes "", which both
// callers read as no country filter.
std::string Normalise(std::string_view country) {
  const auto b = country.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = country.find_last_not_of(" \t\r\n\v\f");
  std::string out(country.substr(b, e - b + 1));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Only node_iso is folded here, so wanted must come from Normalise: "de" as wanted matches
// nothing, not even "de".
bool SameCountry(std::string_view wanted, std::string_view node_iso) {
  if (wanted.size() != node_iso.size()) return false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    char c = node_iso[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != wanted[i]) return false;
  }
  return true;
}

// Keeps the nodes of positive weight, or all when none has one.
std::vector<Node> PositiveOrAll(std::vector<Node> nodes) {
  std::vector<Node> positive;
  for (const Node& n : nodes) {
    if (n.EffectiveWeight() > 0) positive.push_back(n);
  }
  if (positive.empty()) return nodes;
  return positive;
}

// The pointer goes into the caller's vector and lasts only while that vector is unchanged. With
// duplicate ids the first one wins.
const Node* FindNode(const std::vector<Node>& nodes, std::string_view id) {
  for (const Node& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

}  // namespace

int64_t SourceRand::Intn(int64_t n) {
  if (n <= 1) return 0;
  const uint64_t bound = static_cast<uint64_t>(n);
  // Rejection keeps the draw uniform: values in the last incomplete block are redrawn.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  for (;;) {
    const uint64_t v = base::RandomU64(src_);
    // For n = 10 the limit is 18446744073709551610: the top six values are redrawn, and each
    // remainder from 0 to 9 is equally likely.
    if (v < limit) return static_cast<int64_t>(v % bound);
  }
}

// Draws without putting back: each round picks one node with the chance of its weight over the
// total of those left.
std::vector<Node> weightedShuffle(std::vector<Node> pool, Rand& rand) {
  std::vector<Node> out;
  out.reserve(pool.size());
  while (!pool.empty()) {
    // Saturating sum: hostile weights must not overflow into a non-positive bound.
    int64_t total = 0;
    for (const Node& n : pool) {
      // The floor of 1 must match the one in the walk below. It lets a list of only zero weights
      // still be shuffled, with equal chances.
      const int64_t w = std::max<int64_t>(n.EffectiveWeight(), 1);
      total = w > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max()
                                                              : total + w;
    }
    int64_t r = rand.Intn(total);
    // Stands only if rand returns total or more; a smaller r goes negative within the walk, even
    // when the sum was capped.
    size_t pick = pool.size() - 1;
    for (size_t i = 0; i < pool.size(); ++i) {
      // With weights 5, 3, 2 and r = 6, the first step leaves 1 and the second -2, so the second
      // node is picked.
      r -= std::max<int64_t>(pool[i].EffectiveWeight(), 1);
      if (r < 0) {
        pick = i;
        break;
      }
    }
    out.push_back(std::move(pool[pick]));
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return out;
}

base::Result<std::vector<Node>> Catalog::Order(std::string_view country, const KeySet& excluded,
                                               bool skip_leaving, Rand& rand) const {
  const std::string want = Normalise(country);
  std::vector<Node> candidates;
  for (const Node& n : nodes) {
    if (!want.empty() && !SameCountry(want, n.country_iso)) continue;
    if (excluded.contains(n.id)) continue;
    if (skip_leaving && n.Leaving()) continue;
    if (!n.FirstWireGuardEntry() && !n.tls) continue;
    candidates.push_back(n);
  }
  if (candidates.empty()) {
    return base::Fail(base::Error::With(NoNode{}, "catalog: no node in this country"));
  }
  // Weights count only after the other filters, so a node of weight zero is still returned when
  // nothing better matches.
  return weightedShuffle(PositiveOrAll(std::move(candidates)), rand);
}

base::Result<std::vector<Node>> Catalog::ChainOrder(std::string_view entry_country,
                                                    std::string_view exit_country,
                                                    const KeySet& excluded, bool skip_leaving,
                                                    Rand& rand) const {
  const std::string want_entry = Normalise(entry_country);
  const std::string want_exit = Normalise(exit_country);
  std::vector<Node> candidates;
  for (const Pair& p : multihop_pairs) {
    const Node* entry = FindNode(nodes, p.entry_node);
    const Node* exit = FindNode(nodes, p.exit_node);
    if (!entry || !exit || p.entry_port <= 0) continue;
    if (!want_entry.empty() && !SameCountry(want_entry, entry->country_iso)) continue;
    if (!want_exit.empty() && !SameCountry(want_exit, exit->country_iso)) continue;
    const EntryPoint* wg = entry->FirstWireGuardEntry();
    if (!wg) continue;

    // A copy of the exit node stands for the whole chain; the catalog's own node stays unchanged.
    Node cand = *exit;
    cand.via = entry->id;
    cand.via_port = p.entry_port;
    // The address is the entry node's, but the port is the pair's, not that of the entry's own
    // WireGuard entry point.
    cand.entry_points = {EntryPoint{wg->address, p.entry_port, kWireGuardPath, "udp"}};
    cand.tls.reset();
    // A leaving entry marks the whole chain as leaving; this has to come before the skip_leaving
    // check below.
    if (entry->Leaving() && !exit->Leaving()) cand.tags.push_back(kLeaveTag);

    if (excluded.contains(cand.Key())) continue;
    if (skip_leaving && cand.Leaving()) continue;
    candidates.push_back(std::move(cand));
  }
  if (candidates.empty()) {
    return base::Fail(base::Error::With(NoChain{}, "catalog: no chain between these countries"));
  }
  return weightedShuffle(PositiveOrAll(std::move(candidates)), rand);
}

}  // namespace kelbo::catalog
