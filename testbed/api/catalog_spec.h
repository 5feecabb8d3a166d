// The description of the catalog a test (or the demo) wants the double to serve, and its
// "catalog/1" document form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"

namespace kelbo::testbed {

inline constexpr const char* kCatalogFormat = "catalog/1";

struct EntryPointSpec {
  std::string address{};
  int port = 0;
  std::string path = "wg";
  std::string transport = "udp";
};

struct TlsSpec {
  std::string address{};
  int port = 0;
  std::string sha256{};  // pin of the node's certificate, 64 lower-case hex digits
};

struct NodeSpec {
  std::string id{};
  std::string public_key{};  // WireGuard public key, standard Base64
  std::string country_iso{};
  std::string city{};
  std::optional<int64_t> weight{};  // absent: the key is left out
  std::vector<std::string> tags{};  // "leave" marks a node being retired
  std::vector<EntryPointSpec> entry_points{};
  std::optional<TlsSpec> tls{};
};

struct PairSpec {
  std::string entry_node{};
  std::string exit_node{};
  int entry_port = 0;
};

// Its implicit move is noexcept, as its members' are; the check reports a throw it finds
// inside nlohmann::json's move, which that library declares noexcept.
struct CatalogSpec {         // NOLINT(bugprone-exception-escape)
  std::string network_id{};  // empty: the double's network
  int64_t version = 1;
  std::optional<int64_t> issued_at{};   // absent: the double's now
  std::optional<int64_t> expires_at{};  // absent: issued_at + ttl_sec
  int64_t ttl_sec = 7 * 24 * 3600;
  // Absent: the double's own base address / "127.0.0.1:<port>"; present (even empty): as given.
  std::optional<std::vector<std::string>> base_urls{};
  std::optional<std::vector<std::string>> addresses{};
  int64_t persistent_keepalive_sec = 25;
  base::Json path_policy{};  // null: left out
  base::Json awg_params{};   // null: left out
  std::vector<NodeSpec> nodes{};
  std::vector<PairSpec> multihop_pairs{};
};

// What the double fills in where the description leaves a field open.
struct CatalogDefaults {
  std::string network_id{};
  int64_t now = 0;
  std::string base_url{};
  std::string address{};
};

// The document's JSON bytes.
std::string CatalogDocument(const CatalogSpec& spec, const CatalogDefaults& defaults);

// Reads a description written like a catalog document ("fmt", "issued_at" and the API lists
// may be left out; "ttl_sec" may stand in for "expires_at"). Errors begin "catalog spec: ".
base::Result<CatalogSpec> ParseCatalogSpec(std::string_view json_text);

}  // namespace kelbo::testbed
