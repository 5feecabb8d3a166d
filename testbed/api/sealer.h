// Signs catalog documents into "sealed/1" envelopes the way the service does: a working key
// signs the payload, and a trust root attests the working key for one artifact and network.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/json.h"
#include "testbed/api/ed25519.h"

namespace kelbo::testbed {

inline constexpr const char* kEnvelopeFormat = "sealed/1";
inline constexpr const char* kCatalogArtifact = "catalog";

struct WorkingKey {
  std::string key_id;
  Ed25519Key key;
  std::string artifact = kCatalogArtifact;
  std::string network_id;  // a network identifier, or "*" for every network
  int64_t valid_from = 0;  // unix seconds
  int64_t valid_to = 0;
};

// The text a trust root signs to attest a working key: "wkey/1" and the key's fields, one a
// line, no newline at the end. `public_key_b64` is the text exactly as the envelope carries it.
std::string AttestationText(const std::string& key_id, const std::string& public_key_b64,
                            const std::string& artifact, const std::string& network_id,
                            int64_t valid_from, int64_t valid_to);

class Sealer {
 public:
  static constexpr size_t kRootCount = 2;

  Sealer(std::array<Ed25519Key, kRootCount> roots, WorkingKey working);

  // The trust roots a client must be built with, standard Base64 of 32 bytes each.
  std::vector<std::string> TrustRootsBase64() const;
  const std::array<Ed25519Key, kRootCount>& Roots() const { return roots_; }
  const WorkingKey& Working() const { return working_; }

  // The envelope of `payload`: one working key attested by the first root, one signature.
  std::string Seal(std::string_view payload) const;

  // Building blocks for hand-made envelopes (tests of the client's checks).
  // One entry of "keys", attested by `root`.
  static base::OrderedJson AttestedKey(const WorkingKey& key, const Ed25519Key& root);
  // One entry of "sigs": `key` over `payload`.
  static base::OrderedJson PayloadSignature(const WorkingKey& key, std::string_view payload);
  // {"fmt", "payload", "sigs", "keys"} around the given lists.
  static std::string Envelope(std::string_view payload, const base::OrderedJson& sigs,
                              const base::OrderedJson& keys);

 private:
  std::array<Ed25519Key, kRootCount> roots_;
  WorkingKey working_;
};

}  // namespace kelbo::testbed
