/*
 * Converts a catalog description between JSON text and CatalogSpec, and CatalogSpec into the
 * document that is served. ParseCatalogSpec fills the struct through one Reader, which remembers
 * the first type error, and turns that error into a failed Result at the end. CatalogDocument goes
 * the other way and settles the fields left open, using CatalogDefaults, so a parsed spec can be
 * kept without knowing the server's address or clock.
 */
#include "testbed/api/catalog_spec.h"

#include <fmt/format.h>

namespace kelbo::testbed {

namespace {

using base::Json;
using base::OrderedJson;

// Optional parts (weight, tls) lose their key when unset, while tags and entry_points are written
// even when empty, as []. A weight of 0 counts as set and is written.
OrderedJson NodeJson(const NodeSpec& n) {
  OrderedJson j;
  j["id"] = n.id;
  j["public_key"] = n.public_key;
  j["country_iso"] = n.country_iso;
  j["city"] = n.city;
  if (n.weight) j["weight"] = *n.weight;
  j["tags"] = n.tags;
  j["entry_points"] = OrderedJson::array();
  for (const auto& e : n.entry_points) {
    j["entry_points"].push_back(
        {{"address", e.address}, {"port", e.port}, {"path", e.path}, {"transport", e.transport}});
  }
  if (n.tls) {
    j["tls"] = {{"address", n.tls->address}, {"port", n.tls->port}, {"sha256", n.tls->sha256}};
  }
  return j;
}

// Typed reads for the description file; a wrong type is an error, an absent key a default.
struct Reader {
  // First error wins: once this is non-empty, later Read calls do nothing. That lets the parser
  // run many reads in a row and test the outcome once.
  std::string error;

  // Leaves out untouched when the key is absent or null, or when obj is not an object, so the
  // struct's own initialiser serves as the default. The where text goes in front of the key: with
  // "node 2 " and "city" the message reads: catalog spec: node 2 "city" has the wrong type.
  template <class T>
  void Read(const Json& obj, const char* key, T& out, const std::string& where) {
    if (!error.empty() || !obj.is_object() || !obj.contains(key) || obj[key].is_null()) return;
    try {
      out = obj[key].get<T>();
    } catch (const Json::exception&) {
      error = fmt::format("catalog spec: {}\"{}\" has the wrong type", where, key);
    }
  }
};

}  // namespace

std::string CatalogDocument(const CatalogSpec& spec, const CatalogDefaults& d) {
  // Resolved once because the expiry is counted from it. With no issued_at, now = 1000 and ttl_sec
  // = 600, the document gets issued_at 1000 and expires_at 1600; an explicit expires_at makes
  // ttl_sec irrelevant.
  int64_t issued = spec.issued_at.value_or(d.now);
  OrderedJson doc;
  doc["fmt"] = kCatalogFormat;
  doc["network_id"] = spec.network_id.empty() ? d.network_id : spec.network_id;
  doc["version"] = spec.version;
  doc["issued_at"] = issued;
  doc["expires_at"] = spec.expires_at.value_or(issued + spec.ttl_sec);
  doc["api"] = {{"base_urls", spec.base_urls.value_or(std::vector<std::string>{d.base_url})},
                {"addresses", spec.addresses.value_or(std::vector<std::string>{d.address})}};
  doc["persistent_keepalive_sec"] = spec.persistent_keepalive_sec;
  if (!spec.path_policy.is_null()) doc["path_policy"] = spec.path_policy;
  // Created before the loop so that a spec without nodes still yields "nodes": [] rather than no
  // key.
  doc["nodes"] = OrderedJson::array();
  for (const auto& n : spec.nodes) doc["nodes"].push_back(NodeJson(n));
  if (!spec.awg_params.is_null()) doc["awg_params"] = spec.awg_params;
  doc["multihop_pairs"] = OrderedJson::array();
  for (const auto& p : spec.multihop_pairs) {
    doc["multihop_pairs"].push_back(
        {{"entry_node", p.entry_node}, {"exit_node", p.exit_node}, {"entry_port", p.entry_port}});
  }
  return base::Dump(doc);
}

base::Result<CatalogSpec> ParseCatalogSpec(std::string_view json_text) {
  auto parsed = base::ParseJson(json_text);
  if (!parsed) return base::Fail("catalog spec: " + parsed.error().message());
  const Json& j = *parsed;
  if (!j.is_object()) return base::Fail("catalog spec: not a JSON object");

  CatalogSpec s;
  Reader r;
  r.Read(j, "network_id", s.network_id, "");
  r.Read(j, "version", s.version, "");
  // Read cannot tell its caller whether the key was there, so presence is tested here and the
  // optional stays unset for an absent or null key. The contains test must come first, since j is
  // const and nlohmann's const operator[] requires an existing key. After a type error the stored
  // 0 does no harm, as the whole parse fails.
  if (j.contains("issued_at") && !j["issued_at"].is_null()) {
    int64_t v = 0;
    r.Read(j, "issued_at", v, "");
    s.issued_at = v;
  }
  if (j.contains("expires_at") && !j["expires_at"].is_null()) {
    int64_t v = 0;
    r.Read(j, "expires_at", v, "");
    s.expires_at = v;
  }
  r.Read(j, "ttl_sec", s.ttl_sec, "");
  if (j.contains("api") && j["api"].is_object()) {
    const Json& api = j["api"];
    // An empty list is stored as present, which makes CatalogDocument write [] instead of the
    // default address.
    if (api.contains("base_urls")) {
      std::vector<std::string> v;
      r.Read(api, "base_urls", v, "api ");
      s.base_urls = v;
    }
    if (api.contains("addresses")) {
      std::vector<std::string> v;
      r.Read(api, "addresses", v, "api ");
      s.addresses = v;
    }
  }
  r.Read(j, "persistent_keepalive_sec", s.persistent_keepalive_sec, "");
  // Copied as raw JSON with no check of its shape; CatalogDocument passes it on unchanged unless
  // it is null.
  if (j.contains("path_policy")) s.path_policy = j["path_policy"];
  if (j.contains("awg_params")) s.awg_params = j["awg_params"];

  if (j.contains("nodes")) {
    // These structural failures return at once, ahead of any type error the Reader already holds.
    if (!j["nodes"].is_array()) return base::Fail("catalog spec: \"nodes\" is not a list");
    for (size_t i = 0; i < j["nodes"].size(); ++i) {
      const Json& nj = j["nodes"][i];
      std::string where = fmt::format("node {} ", i);
      if (!nj.is_object()) return base::Fail("catalog spec: " + where + "is not an object");
      NodeSpec n;
      r.Read(nj, "id", n.id, where);
      r.Read(nj, "public_key", n.public_key, where);
      r.Read(nj, "country_iso", n.country_iso, where);
      r.Read(nj, "city", n.city, where);
      if (nj.contains("weight") && !nj["weight"].is_null()) {
        int64_t w = 0;
        r.Read(nj, "weight", w, where);
        n.weight = w;
      }
      r.Read(nj, "tags", n.tags, where);
      if (nj.contains("entry_points") && nj["entry_points"].is_array()) {
        for (const Json& ej : nj["entry_points"]) {
          EntryPointSpec e;
          r.Read(ej, "address", e.address, where + "entry point ");
          r.Read(ej, "port", e.port, where + "entry point ");
          r.Read(ej, "path", e.path, where + "entry point ");
          r.Read(ej, "transport", e.transport, where + "entry point ");
          n.entry_points.push_back(e);
        }
      }
      if (nj.contains("tls") && nj["tls"].is_object()) {
        TlsSpec t;
        r.Read(nj["tls"], "address", t.address, where + "tls ");
        r.Read(nj["tls"], "port", t.port, where + "tls ");
        r.Read(nj["tls"], "sha256", t.sha256, where + "tls ");
        n.tls = t;
      }
      // Runs only while no error is recorded, so an id of the wrong type is reported as that and
      // not as missing. An empty string counts as missing too.
      if (n.id.empty() && r.error.empty()) r.error = "catalog spec: " + where + "has no \"id\"";
      s.nodes.push_back(std::move(n));
    }
  }
  if (j.contains("multihop_pairs") && j["multihop_pairs"].is_array()) {
    for (const Json& pj : j["multihop_pairs"]) {
      PairSpec p;
      r.Read(pj, "entry_node", p.entry_node, "pair ");
      r.Read(pj, "exit_node", p.exit_node, "pair ");
      r.Read(pj, "entry_port", p.entry_port, "pair ");
      s.multihop_pairs.push_back(p);
    }
  }
  // Must precede the successful return: after an error the remaining fields hold defaults, not
  // what the text said.
  if (!r.error.empty()) return base::Fail(r.error);
  return s;
}

}  // namespace kelbo::testbed
