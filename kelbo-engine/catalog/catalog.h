// The server catalog: the VPN network's nodes with their countries, weights and entry
// points, the published two-hop pairs, the API addresses and the engine's tuning values,
// as decoded from a verified envelope's payload. A Catalog is read-only once parsed, so
// any number of threads may summarise or order it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/random.h"

namespace kelbo::catalog {

inline constexpr int64_t kDefaultWeight = 100;
inline constexpr char kLeaveTag[] = "leave";
inline constexpr char kWireGuardPath[] = "wg";

struct EntryPoint {
  std::string address;
  int64_t port = 0;
  std::string path;  // "wg" or empty for plain WireGuard over UDP
  std::string transport;

  std::string HostPort() const;
  bool IsWireGuard() const { return path.empty() || path == kWireGuardPath; }
};

struct TLSEntry {
  std::string address;
  int64_t port = 0;
  std::string sha256;  // pin of the node's certificate

  std::string HostPort() const;
};

struct Node {
  std::string id;
  std::string public_key;
  std::string country_iso;
  std::string city;
  std::optional<int64_t> weight;
  std::vector<std::string> tags;
  std::vector<EntryPoint> entry_points;
  std::optional<TLSEntry> tls;
  // In memory only: the entry node a two-hop candidate is reached through, and its port.
  std::string via;
  int64_t via_port = 0;

  // The id, or for a two-hop candidate exit id + "@" + entry id.
  std::string Key() const;
  bool IsChain() const { return !via.empty(); }
  bool Leaving() const;
  int64_t EffectiveWeight() const { return weight.value_or(kDefaultWeight); }
  const EntryPoint* FirstWireGuardEntry() const;
};

struct APIInfo {
  std::vector<std::string> base_urls;
  std::vector<std::string> addresses;  // host:port to dial when the API's name does not connect
};

struct LadderPolicy {
  int64_t failures_per_entry = 0;
  int64_t entries_before_fallback = 0;
  std::optional<bool> refresh_catalog_before_terminal;
  bool RefreshCatalogBeforeTerminal() const {
    return refresh_catalog_before_terminal.value_or(true);
  }
};

struct ProbePolicy {
  double window_sec = 0;
};

struct PathPolicy {
  LadderPolicy ladder;
  ProbePolicy probe;
};

struct Pair {
  std::string entry_node;
  std::string exit_node;
  int64_t entry_port = 0;
};

// A country of the summary the daemon's catalog command returns.
struct Vpn2Country {
  std::string iso;                  // upper case
  std::vector<std::string> cities;  // distinct, byte order; written as null when empty
  int64_t nodes = 0;
  base::OrderedJson ToJson() const;
  bool operator==(const Vpn2Country&) const = default;
};

struct Vpn2Chain {
  std::string entry;  // upper-case ISO codes
  std::string exit;
  base::OrderedJson ToJson() const;
  bool operator==(const Vpn2Chain&) const = default;
  auto operator<=>(const Vpn2Chain&) const = default;
};

// The random source of the node ordering; the engine supplies (and locks) it.
class Rand {
 public:
  virtual ~Rand() = default;
  // An integer in [0, n), n >= 1.
  virtual int64_t Intn(int64_t n) = 0;
};

// Uniform draws from a base::RandomSource (the cryptographic one unless given).
class SourceRand : public Rand {
 public:
  explicit SourceRand(base::RandomSource& src = base::CryptoRandom()) : src_(src) {}
  int64_t Intn(int64_t n) override;

 private:
  base::RandomSource& src_;
};

using KeySet = std::set<std::string, std::less<>>;

struct Catalog {
  std::string fmt;
  std::string network_id;
  int64_t version = 0;
  int64_t issued_at = 0;
  int64_t expires_at = 0;
  APIInfo api;
  int64_t persistent_keepalive_sec = 0;
  PathPolicy path_policy;
  std::vector<Node> nodes;
  std::string awg_params;  // raw JSON text; empty when absent or null
  std::vector<Pair> multihop_pairs;

  // Countries sorted by ISO code.
  std::vector<Vpn2Country> Countries() const;
  // Each published entry/exit country pair once, sorted; empty when none qualifies.
  std::vector<Vpn2Chain> Chains() const;
  // A country's candidate nodes in weighted random order ("" matches every node), or the
  // error "catalog: no node in this country" (detail NoNode).
  base::Result<std::vector<Node>> Order(std::string_view country, const KeySet& excluded,
                                        bool skip_leaving, Rand& rand) const;
  // Two-hop candidates in weighted random order, or "catalog: no chain between these
  // countries" (detail NoChain).
  base::Result<std::vector<Node>> ChainOrder(std::string_view entry_country,
                                             std::string_view exit_country, const KeySet& excluded,
                                             bool skip_leaving, Rand& rand) const;
};

struct NoNode {};
struct NoChain {};

// Decodes a catalog document, or "catalog: payload does not decode: ...".
base::Result<Catalog> Parse(std::string_view payload);

// The reply of the daemon's catalog command: version, countries and chains, or an error.
struct Vpn2Catalog {
  int64_t version = 0;
  std::vector<Vpn2Country> countries;
  std::vector<Vpn2Chain> chains;
  std::string error;  // set: the reply is {"error": error} alone

  static Vpn2Catalog Of(const Catalog& c);
  static Vpn2Catalog Error(std::string text);
  base::OrderedJson ToJson() const;
};

// Weighted random order without replacement; each node weighs its effective weight, at
// least 1. Exposed for tests of the ordering.
std::vector<Node> weightedShuffle(std::vector<Node> pool, Rand& rand);

}  // namespace kelbo::catalog
