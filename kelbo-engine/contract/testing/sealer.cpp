/*
 * Makes signed catalog envelopes from keys generated at run time. A Sealer holds two root key
 * pairs and one working key, which the first root attests in the constructor. Seal signs the
 * payload with the working key and puts payload, signature and attested key into an EnvelopeDraft,
 * whose Text is the finished envelope. Working and EnvelopeDraft can also be used directly to
 * build envelopes that differ from what Sealer makes.
 */
#include "kelbo-engine/contract/testing/sealer.h"

#include <cstdint>
#include <cstdlib>

#include "kelbo-engine/base/random.h"
#include "kelbo-engine/contract/ed25519.h"

namespace kelbo::contract::testing {

namespace {
template <class T>
T Must(base::Result<T> r) {
  // Test keys are made here from good random bytes; a failure is a broken crypto library.
  if (!r) std::abort();
  return std::move(*r);
}
}  // namespace

KeyPair KeyPair::Generate() {
  base::Bytes seed(kEd25519SeedSize);
  base::CryptoRandom().Fill(seed);
  return FromSeed(seed);
}

KeyPair KeyPair::FromSeed(const base::Bytes& seed) {
  return KeyPair{seed, Must(Ed25519PublicKey(seed))};
}

std::string KeyPair::PublicBase64() const { return base::Base64Encode(public_key); }

base::Bytes KeyPair::PrivateKey() const {
  // The seed must come first: 32 bytes of seed and then 32 of public key make the 64-byte form
  // that SignRequest takes.
  base::Bytes k = seed;
  k.insert(k.end(), public_key.begin(), public_key.end());
  return k;
}

base::Bytes KeyPair::Sign(std::string_view message) const {
  // Signs with the bare 32-byte seed, the other key form that Ed25519Sign accepts.
  return Must(Ed25519Sign(seed, base::AsBytes(message)));
}

Working Working::Make(std::string key_id, std::string network_id, int64_t valid_from,
                      int64_t valid_to, std::string artifact) {
  // The default member initializer has already generated a new key pair here, so two calls with
  // the same key_id still give different keys. root_sig is not set until Attest runs.
  Working w;
  w.wire.key_id = std::move(key_id);
  w.wire.public_key = w.key.PublicBase64();
  w.wire.scope = KeyScope{std::move(artifact), std::move(network_id)};
  w.wire.valid_from = valid_from;
  w.wire.valid_to = valid_to;
  return w;
}

Working& Working::Attest(const KeyPair& root) {
  // The signature covers the wire fields as they are now. Set them before this call; changing one
  // later leaves root_sig over the old values.
  wire.root_sig = base::Base64Encode(root.Sign(AttestationText(wire)));
  return *this;
}

base::OrderedJson Working::KeyJson() const {
  base::OrderedJson j;
  j["key_id"] = wire.key_id;
  j["public_key"] = wire.public_key;
  j["scope"] = {{"artifact", wire.scope.artifact}, {"network_id", wire.scope.network_id}};
  j["valid_from"] = wire.valid_from;
  j["valid_to"] = wire.valid_to;
  j["root_sig"] = wire.root_sig;
  return j;
}

// Signs the raw payload, not its Base64 form, so the same bytes must go into
// EnvelopeDraft::payload for the signature to match.
base::OrderedJson Working::SigJson(std::string_view payload) const {
  base::OrderedJson j;
  j["key_id"] = wire.key_id;
  j["sig"] = base::Base64Encode(key.Sign(payload));
  return j;
}

base::OrderedJson EnvelopeDraft::Json() const {
  base::OrderedJson j;
  j["fmt"] = fmt;
  // payload_b64, when set, is written as it stands, so a test can send text that is not valid
  // Base64 or does not match payload.
  j["payload"] = payload_b64 ? *payload_b64 : base::Base64Encode(base::AsBytes(payload));
  j["sigs"] = base::OrderedJson::array();
  for (const auto& s : sigs) j["sigs"].push_back(s);
  j["keys"] = base::OrderedJson::array();
  for (const auto& k : keys) j["keys"].push_back(k);
  return j;
}

std::string EnvelopeDraft::Text() const { return base::Dump(Json()); }

// Writes the head fields first and then copies the keys of `extra` over them. With expires_at
// 1'000'000 the document gets issued_at 913'600.
base::OrderedJson CatalogDocument(std::string_view network_id, int64_t version, int64_t expires_at,
                                  const base::OrderedJson& extra) {
  base::OrderedJson doc;
  doc["fmt"] = std::string(kCatalogFormat);
  doc["network_id"] = std::string(network_id);
  doc["version"] = version;
  // A day before expiry; extreme test values stay as they are rather than overflow.
  doc["issued_at"] = expires_at > INT64_MIN + 86'400 ? expires_at - 86'400 : expires_at;
  doc["expires_at"] = expires_at;
  if (extra.is_object()) {
    // A key that repeats a head field replaces its value: an extra "version" wins over the
    // argument.
    for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
  }
  return doc;
}

namespace {
// Applied on both sides of `now`, 2'592'000 seconds each way, so the working key's window spans 60
// days.
constexpr int64_t kWorkingKeyLifetimeSec = 30 * 86'400;
}

// Members are initialized in declaration order: network_id_ is ready before working_ reads it, and
// root_ has its key before the body attests with it. Reordering the members would break this.
Sealer::Sealer(std::string network_id, int64_t now)
    : network_id_(std::move(network_id)),
      working_(Working::Make("wk-1", network_id_, now - kWorkingKeyLifetimeSec,
                             now + kWorkingKeyLifetimeSec)) {
  working_.Attest(root_);
}

std::string Sealer::Seal(std::string_view payload) const {
  EnvelopeDraft d;
  d.payload = std::string(payload);
  d.sigs.push_back(working_.SigJson(payload));
  d.keys.push_back(working_.KeyJson());
  return d.Text();
}

std::string Sealer::SealCatalog(int64_t version, int64_t expires_at,
                                const base::OrderedJson& extra) const {
  // The document is dumped once and that very string is both signed and enclosed; a second dump
  // could differ and spoil the signature.
  return Seal(base::Dump(CatalogDocument(network_id_, version, expires_at, extra)));
}

std::vector<base::Bytes> Sealer::Roots() const {
  return {root_.public_key, spare_root_.public_key};
}

std::string Sealer::RootsText() const {
  return root_.PublicBase64() + "," + spare_root_.PublicBase64();
}

}  // namespace kelbo::contract::testing
