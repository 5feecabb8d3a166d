// Signing side of the catalog envelope, for tests and the local service double: trust
// roots, attested working keys, payload signatures and whole "sealed/1" envelopes, all
// made with fresh OpenSSL keys at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/contract/envelope.h"

namespace kelbo::contract::testing {

struct KeyPair {
  base::Bytes seed;        // 32 bytes
  base::Bytes public_key;  // 32 bytes

  static KeyPair Generate();
  static KeyPair FromSeed(const base::Bytes& seed);
  std::string PublicBase64() const;
  base::Bytes PrivateKey() const;  // 64 bytes: seed and public key
  base::Bytes Sign(std::string_view message) const;
};

// A working key and its attestation fields; Attest() fills root_sig.
struct Working {
  KeyPair key = KeyPair::Generate();
  WorkingKey wire;  // key_id, public_key, scope, validity; public_key set by Make()

  static Working Make(std::string key_id, std::string network_id, int64_t valid_from,
                      int64_t valid_to, std::string artifact = std::string(kCatalogArtifact));
  // Sets wire.root_sig to the root's signature over the attestation text.
  Working& Attest(const KeyPair& root);
  base::OrderedJson KeyJson() const;                          // one entry of "keys"
  base::OrderedJson SigJson(std::string_view payload) const;  // one entry of "sigs"
};

// An envelope under construction; fields may be set to anything, valid or not.
struct EnvelopeDraft {
  std::string fmt = std::string(kEnvelopeFormat);
  std::string payload;  // raw document bytes; Base64-encoded by Json() unless payload_b64 set
  std::optional<std::string> payload_b64;
  std::vector<base::OrderedJson> sigs;
  std::vector<base::OrderedJson> keys;

  base::OrderedJson Json() const;
  std::string Text() const;
};

// A catalog document with the head fields and, optionally, more keys (nodes, api, ...).
base::OrderedJson CatalogDocument(std::string_view network_id, int64_t version, int64_t expires_at,
                                  const base::OrderedJson& extra = base::OrderedJson::object());

// A complete signer: one trust root (a second, unused one for the kit) and one working
// key scoped to the network, valid around `now`.
class Sealer {
 public:
  Sealer(std::string network_id, int64_t now);

  // The sealed envelope of a payload, signed by the working key.
  std::string Seal(std::string_view payload) const;
  // A sealed catalog document with the given head and extra keys.
  std::string SealCatalog(int64_t version, int64_t expires_at,
                          const base::OrderedJson& extra = base::OrderedJson::object()) const;

  const KeyPair& root() const { return root_; }
  const KeyPair& spare_root() const { return spare_root_; }
  const Working& working() const { return working_; }
  // Both roots as raw keys, the form OpenEnvelope takes.
  std::vector<base::Bytes> Roots() const;
  // Both roots as the kit writes them: standard Base64, comma-separated.
  std::string RootsText() const;
  const std::string& network_id() const { return network_id_; }

 private:
  std::string network_id_;
  KeyPair root_ = KeyPair::Generate();
  KeyPair spare_root_ = KeyPair::Generate();
  Working working_;
};

}  // namespace kelbo::contract::testing
