/*
 * Decodes the catalog's JSON payload into a Catalog and derives the country and chain summary from
 * it. Parse walks the document with nested JsonReaders; an error in a nested reader is handed up
 * to the one above it until the top reader holds it, and Parse checks that one at the end, so a
 * half-filled Catalog does not reach the caller. Countries and Chains read the parsed nodes and
 * pairs without changing them. Vpn2Catalog::Of joins their results, and ToJson writes either that
 * summary or the error text alone.
 */
#include "kelbo-engine/catalog/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "kelbo-engine/contract/json_read.h"

namespace kelbo::catalog {

namespace {

using contract::JsonReader;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII letters only and independent of the locale; other bytes pass through, so equal codes
    // compare equal whatever their case.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Reads a list of strings; a non-string element is an error.
void Strings(JsonReader& r, const char* key, std::vector<std::string>& out,
             const std::string& where) {
  const base::Json* list = r.Array(key);
  if (!list) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const base::Json& v = (*list)[i];
    // A null element becomes an empty string rather than an error, so later elements keep their
    // positions.
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      r.Fail(fmt::format("{}.{}[{}]: want string, got {}", where, key, i, contract::JsonKind(v)));
      return;
    }
  }
}

// Calls `each` with a reader for every element of a list of objects.
template <class F>
void Objects(JsonReader& r, const char* key, const std::string& where, F&& each) {
  const base::Json* list = r.Array(key);
  if (!list) return;
  for (size_t i = 0; i < list->size() && r.ok(); ++i) {
    JsonReader er((*list)[i], fmt::format("{}.{}[{}]", where, key, i));
    each(er);
    // Passing the error up also ends the loop, whose condition tests r.ok(); later elements are
    // not read.
    if (!er.ok()) r.Fail(er.error());
  }
}

// Returns a node even when a field was bad. The error is left in `r` or handed up to it, so the
// caller must check the reader before using the result.
Node ReadNode(JsonReader& r, const std::string& where) {
  Node n;
  r.Str("id", n.id);
  r.Str("public_key", n.public_key);
  r.Str("country_iso", n.country_iso);
  r.Str("city", n.city);
  // Stays unset when the weight is absent, which EffectiveWeight reads as 100; an explicit 0
  // remains 0.
  r.OptInt("weight", n.weight);
  Strings(r, "tags", n.tags, where);
  Objects(r, "entry_points", where, [&](JsonReader& er) {
    EntryPoint e;
    er.Str("address", e.address);
    er.Int("port", e.port);
    er.Str("path", e.path);
    er.Str("transport", e.transport);
    n.entry_points.push_back(std::move(e));
  });
  if (const base::Json* tls = r.Object("tls")) {
    JsonReader tr(*tls, where + ".tls");
    TLSEntry t;
    tr.Str("address", t.address);
    tr.Int("port", t.port);
    tr.Str("sha256", t.sha256);
    if (!tr.ok()) r.Fail(tr.error());
    // Set whenever the object is present, so `tls` having a value tells a node with a TLS entry
    // from one without.
    n.tls = std::move(t);
  }
  return n;
}

}  // namespace

std::string EntryPoint::HostPort() const { return fmt::format("{}:{}", address, port); }
std::string TLSEntry::HostPort() const { return fmt::format("{}:{}", address, port); }

std::string Node::Key() const { return via.empty() ? id : id + "@" + via; }

bool Node::Leaving() const { return std::find(tags.begin(), tags.end(), kLeaveTag) != tags.end(); }

// The pointer refers into this node's entry_points and is valid only while the node lives and that
// list is unchanged. Entries are tried in catalog order.
const EntryPoint* Node::FirstWireGuardEntry() const {
  for (const EntryPoint& e : entry_points) {
    if (e.IsWireGuard()) return &e;
  }
  return nullptr;
}

base::Result<Catalog> Parse(std::string_view payload) {
  auto fail = [](const std::string& why) {
    return base::Fail("catalog: payload does not decode: " + why);
  };
  auto j = base::ParseJson(payload);
  if (!j) return fail(j.error().message());
  Catalog c;
  JsonReader r(*j, "catalog");
  r.Str("fmt", c.fmt);
  r.Str("network_id", c.network_id);
  r.Int("version", c.version);
  r.Int("issued_at", c.issued_at);
  r.Int("expires_at", c.expires_at);
  if (const base::Json* api = r.Object("api")) {
    JsonReader ar(*api, "catalog.api");
    Strings(ar, "base_urls", c.api.base_urls, "catalog.api");
    Strings(ar, "addresses", c.api.addresses, "catalog.api");
    if (!ar.ok()) r.Fail(ar.error());
  }
  r.Int("persistent_keepalive_sec", c.persistent_keepalive_sec);
  if (const base::Json* pp = r.Object("path_policy")) {
    JsonReader pr(*pp, "catalog.path_policy");
    if (const base::Json* ladder = pr.Object("ladder")) {
      JsonReader lr(*ladder, "catalog.path_policy.ladder");
      lr.Int("failures_per_entry", c.path_policy.ladder.failures_per_entry);
      lr.Int("entries_before_fallback", c.path_policy.ladder.entries_before_fallback);
      lr.OptBool("refresh_catalog_before_terminal",
                 c.path_policy.ladder.refresh_catalog_before_terminal);
      if (!lr.ok()) pr.Fail(lr.error());
    }
    if (const base::Json* probe = pr.Object("probe")) {
      JsonReader qr(*probe, "catalog.path_policy.probe");
      qr.Real("window_sec", c.path_policy.probe.window_sec);
      if (!qr.ok()) pr.Fail(qr.error());
    }
    if (!pr.ok()) r.Fail(pr.error());
  }
  {
    // Counts in step with the loop in Objects, which calls the lambda once per element, so that
    // ReadNode can name nested errors by their full path, such as catalog.nodes[2].tags[0].
    size_t i = 0;
    Objects(r, "nodes", "catalog", [&](JsonReader& nr) {
      c.nodes.push_back(ReadNode(nr, fmt::format("catalog.nodes[{}]", i++)));
    });
  }
  if (const base::Json* awg = r.Raw("awg_params")) c.awg_params = base::Dump(*awg);
  Objects(r, "multihop_pairs", "catalog", [&](JsonReader& pr) {
    Pair p;
    pr.Str("entry_node", p.entry_node);
    pr.Str("exit_node", p.exit_node);
    pr.Int("entry_port", p.entry_port);
    c.multihop_pairs.push_back(std::move(p));
  });
  // The single check for all the reads above: fields after a bad one may still be read, but the
  // whole catalog is then dropped.
  if (!r.ok()) return fail(r.error());
  return c;
}

std::vector<Vpn2Country> Catalog::Countries() const {
  std::map<std::string, Vpn2Country> by_iso;  // sorted by ISO in byte order
  for (const Node& n : nodes) {
    std::string iso = Upper(n.country_iso);
    // A node without a country code appears in no country. Every other node is counted, whatever
    // its weight, tags or entry points.
    if (iso.empty()) continue;
    Vpn2Country& c = by_iso[iso];
    c.iso = iso;
    c.nodes++;
    // Cities are compared byte for byte, so "Berlin" and "berlin" are two cities; an empty city
    // still leaves its node in the count.
    if (!n.city.empty() && std::find(c.cities.begin(), c.cities.end(), n.city) == c.cities.end()) {
      c.cities.push_back(n.city);
    }
  }
  std::vector<Vpn2Country> out;
  out.reserve(by_iso.size());
  for (auto& [iso, c] : by_iso) {
    std::sort(c.cities.begin(), c.cities.end());
    out.push_back(std::move(c));
  }
  return out;
}

namespace {
// Returns the first match when ids repeat. The pointer refers into `nodes`, so the list must not
// change while it is in use.
const Node* FindNode(const std::vector<Node>& nodes, std::string_view id) {
  for (const Node& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}
}  // namespace

std::vector<Vpn2Chain> Catalog::Chains() const {
  std::set<Vpn2Chain> chains;
  for (const Pair& p : multihop_pairs) {
    const Node* entry = FindNode(nodes, p.entry_node);
    const Node* exit = FindNode(nodes, p.exit_node);
    // A pair counts when both nodes exist, the port is positive and the entry node has a WireGuard
    // entry point; others are passed over without an error.
    if (!entry || !exit || p.entry_port <= 0 || !entry->FirstWireGuardEntry()) continue;
    // The set both sorts and removes repeats: several pairs from DE nodes to NL nodes leave one DE
    // to NL chain.
    chains.insert(Vpn2Chain{Upper(entry->country_iso), Upper(exit->country_iso)});
  }
  return {chains.begin(), chains.end()};
}

base::OrderedJson Vpn2Country::ToJson() const {
  base::OrderedJson j;
  j["iso"] = iso;
  j["cities"] = cities.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(cities);
  j["nodes"] = nodes;
  return j;
}

base::OrderedJson Vpn2Chain::ToJson() const {
  base::OrderedJson j;
  j["entry"] = entry;
  j["exit"] = exit;
  return j;
}

Vpn2Catalog Vpn2Catalog::Of(const Catalog& c) {
  Vpn2Catalog v;
  v.version = c.version;
  v.countries = c.Countries();
  v.chains = c.Chains();
  return v;
}

Vpn2Catalog Vpn2Catalog::Error(std::string text) {
  Vpn2Catalog v;
  v.error = std::move(text);
  return v;
}

base::OrderedJson Vpn2Catalog::ToJson() const {
  base::OrderedJson j;
  // A non-empty error wins over everything else, even if the other fields are filled.
  if (!error.empty()) {
    j["error"] = error;
    return j;
  }
  j["version"] = version;
  j["countries"] = base::OrderedJson::array();
  for (const auto& c : countries) j["countries"].push_back(c.ToJson());
  // An empty chain list is written as null, while an empty country list stays []. Readers of the
  // reply must expect both forms.
  if (chains.empty()) {
    j["chains"] = nullptr;
  } else {
    j["chains"] = base::OrderedJson::array();
    for (const auto& c : chains) j["chains"].push_back(c.ToJson());
  }
  return j;
}

}  // namespace kelbo::catalog
