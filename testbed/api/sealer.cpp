/*
 * Builds signed JSON envelopes in two layers: the working key signs the payload, and a root signs
 * the text that names the working key and its limits. Seal joins the static building blocks for
 * the stored keys; called directly, those blocks take any keys and lists without checking that
 * they fit together.
 */
#include "testbed/api/sealer.h"

#include <fmt/format.h>

namespace kelbo::testbed {

std::string AttestationText(const std::string& key_id, const std::string& public_key_b64,
                            const std::string& artifact, const std::string& network_id,
                            int64_t valid_from, int64_t valid_to) {
  return fmt::format("wkey/1\n{}\n{}\n{}\n{}\n{}\n{}", key_id, public_key_b64, artifact, network_id,
                     valid_from, valid_to);
}

Sealer::Sealer(std::array<Ed25519Key, kRootCount> roots, WorkingKey working)
    : roots_(std::move(roots)), working_(std::move(working)) {}

std::vector<std::string> Sealer::TrustRootsBase64() const {
  std::vector<std::string> out;
  out.reserve(roots_.size());
  for (const auto& r : roots_) out.push_back(r.PublicKeyBase64());
  return out;
}

base::OrderedJson Sealer::AttestedKey(const WorkingKey& key, const Ed25519Key& root) {
  std::string pub = key.key.PublicKeyBase64();
  // The text uses the same pub string and field values as the JSON below, so a reader can rebuild
  // it from the entry byte for byte and check root_sig.
  std::string text =
      AttestationText(key.key_id, pub, key.artifact, key.network_id, key.valid_from, key.valid_to);
  base::OrderedJson j;
  j["key_id"] = key.key_id;
  j["public_key"] = pub;
  j["scope"] = {{"artifact", key.artifact}, {"network_id", key.network_id}};
  j["valid_from"] = key.valid_from;
  j["valid_to"] = key.valid_to;
  j["root_sig"] = root.SignBase64(text);
  return j;
}

base::OrderedJson Sealer::PayloadSignature(const WorkingKey& key, std::string_view payload) {
  base::OrderedJson j;
  j["key_id"] = key.key_id;
  j["sig"] = key.key.SignBase64(payload);
  return j;
}

std::string Sealer::Envelope(std::string_view payload, const base::OrderedJson& sigs,
                             const base::OrderedJson& keys) {
  base::OrderedJson env;
  env["fmt"] = kEnvelopeFormat;
  // The signatures cover the raw payload, not this Base64 form, so a reader must decode it before
  // verifying.
  env["payload"] = base::Base64Encode(base::AsBytes(payload));
  env["sigs"] = sigs;
  env["keys"] = keys;
  return base::Dump(env);
}

std::string Sealer::Seal(std::string_view payload) const {
  // Only the first root attests here; the second is listed by TrustRootsBase64 but signs nothing
  // in this envelope.
  return Envelope(payload, base::OrderedJson::array({PayloadSignature(working_, payload)}),
                  base::OrderedJson::array({AttestedKey(working_, roots_[0])}));
}

}  // namespace kelbo::testbed
