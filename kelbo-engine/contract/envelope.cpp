/*
 * Decodes a catalog envelope and decides whether its payload may be used. Trust passes along a
 * chain: a root key vouches for a working key, a working key's signature covers the payload bytes,
 * and only then is the payload parsed and its head compared with the caller's network, clock and
 * last seen version. OpenCatalog runs DecodeEnvelope and hands the result to OpenEnvelope, where
 * the order of the checks also decides which reason is reported when several things are wrong.
 */
#include "kelbo-engine/contract/envelope.h"

#include <fmt/format.h>

#include <map>

#include "kelbo-engine/base/json.h"
#include "kelbo-engine/contract/ed25519.h"
#include "kelbo-engine/contract/json_read.h"
#include "kelbo-engine/logx/logger.h"

namespace kelbo::contract {

namespace {

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string ParseMessage(const std::exception& e) {
  std::string m = e.what();
  if (!m.empty() && m[0] == '[') {
    // Both the bracket and the space after it go; a text with no "] " is left whole.
    if (auto end = m.find("] "); end != std::string::npos) m.erase(0, end + 2);
  }
  return m;
}

base::Result<base::Json> ParseWithMessage(std::string_view text) {
  try {
    return base::Json::parse(text);
  } catch (const base::Json::exception& e) {
    return base::Fail(ParseMessage(e));
  }
}

CatalogError Refuse(std::string_view reason, std::string detail) {
  return CatalogError{std::string(reason), std::move(detail)};
}

// Payload and head stay at their defaults, so a refused result gives the caller no document to use
// by mistake.
Opened Refused(std::string_view reason, std::string detail) {
  Opened o;
  o.error = Refuse(reason, std::move(detail));
  return o;
}

// Hostile times must not overflow the window arithmetic.
using Wide = __int128;

// Both ends are inclusive. With valid_to = 1000 the key still counts at now = 87400 and stops at
// 87401. The cast comes before the slack is applied, because valid_to near INT64_MAX would
// overflow in 64 bits.
bool WithinValidity(const WorkingKey& k, int64_t now) {
  return Wide(now) >= Wide(k.valid_from) - kKeyValiditySlackSec &&
         Wide(now) <= Wide(k.valid_to) + kKeyValiditySlackSec;
}

// One matching root is enough. The signed text is rebuilt from the decoded fields, so changing the
// key's id, public key, scope or dates after signing makes every root fail.
bool RootSigned(const WorkingKey& k, std::span<const base::Bytes> roots) {
  auto sig = base::Base64Decode(k.root_sig);
  if (!sig) return false;
  const std::string text = AttestationText(k);
  for (const base::Bytes& root : roots) {
    if (root.size() != kEd25519PublicKeySize) continue;
    if (Ed25519Verify(root, base::AsBytes(text), *sig)) return true;
  }
  return false;
}

// Absent keys are not errors here: a missing fmt stays empty and fails the caller's format check,
// and a missing expires_at stays 0, which counts as expired for any positive clock value.
base::Result<CatalogHead> DecodeHead(std::string_view payload) {
  auto j = base::ParseJson(payload);
  if (!j) return std::unexpected(j.error());
  CatalogHead h;
  JsonReader r(*j, "catalog");
  r.Str("fmt", h.fmt);
  r.Str("network_id", h.network_id);
  r.Int("version", h.version);
  r.Int("expires_at", h.expires_at);
  if (!r.ok()) return base::Fail(r.error());
  return h;
}

}  // namespace

std::string CatalogError::Text() const { return "catalog " + reason + ": " + detail; }

// The struct travels inside the error, which lets callers branch on `reason` instead of parsing
// the text.
base::Error CatalogError::ToError() const { return base::Error::With(*this, Text()); }

base::Result<Envelope> DecodeEnvelope(std::string_view json) {
  auto parsed = ParseWithMessage(json);
  if (!parsed) return std::unexpected(parsed.error());
  const base::Json& j = *parsed;
  // JsonReader treats null as an object without keys, so a bare null document is refused only by
  // this check.
  if (!j.is_object())
    return base::Fail(std::string("envelope is a ") + JsonKind(j) + ", not an object");
  Envelope env;
  JsonReader r(j, "envelope");
  r.Str("fmt", env.fmt);
  r.Str("payload", env.payload);
  // A null pointer means either absent or of the wrong kind; the second case is recorded in `r`
  // and surfaces at the final check.
  if (const base::Json* sigs = r.Array("sigs")) {
    for (size_t i = 0; i < sigs->size(); ++i) {
      EnvelopeSig s;
      JsonReader sr((*sigs)[i], fmt::format("sigs[{}]", i));
      sr.Str("key_id", s.key_id);
      sr.Str("sig", s.sig);
      // Each element has its own reader, whose error would be lost if it were not returned before
      // the next one.
      if (!sr.ok()) return base::Fail(sr.error());
      env.sigs.push_back(std::move(s));
    }
  }
  if (const base::Json* keys = r.Array("keys")) {
    for (size_t i = 0; i < keys->size(); ++i) {
      WorkingKey k;
      JsonReader kr((*keys)[i], fmt::format("keys[{}]", i));
      kr.Str("key_id", k.key_id);
      kr.Str("public_key", k.public_key);
      // Without a scope both strings stay empty, and OpenEnvelope then skips the key because its
      // artifact does not match.
      if (const base::Json* scope = kr.Object("scope")) {
        JsonReader sc(*scope, fmt::format("keys[{}].scope", i));
        sc.Str("artifact", k.scope.artifact);
        sc.Str("network_id", k.scope.network_id);
        if (!sc.ok()) return base::Fail(sc.error());
      }
      kr.Int("valid_from", k.valid_from);
      kr.Int("valid_to", k.valid_to);
      kr.Str("root_sig", k.root_sig);
      if (!kr.ok()) return base::Fail(kr.error());
      env.keys.push_back(std::move(k));
    }
  }
  if (!r.ok()) return base::Fail(r.error());
  return env;
}

// Root signatures cover these exact bytes, so a change to field order, separators or number format
// invalidates the signatures already issued. The public key goes in as received, since decoding
// and encoding it again might change its spelling.
std::string AttestationText(const WorkingKey& key) {
  return fmt::format("wkey/1\n{}\n{}\n{}\n{}\n{}\n{}", key.key_id, key.public_key,
                     key.scope.artifact, key.scope.network_id, key.valid_from, key.valid_to);
}

Opened OpenEnvelope(const Envelope& env, std::span<const base::Bytes> roots,
                    std::string_view network_id, int64_t now, int64_t last_seen) {
  if (env.fmt != kEnvelopeFormat) {
    return Refused(kReasonEnvelope, "fmt " + logx::Quote(env.fmt));
  }

  // Counting working keys by id; a later key with the same id replaces an earlier one.
  std::map<std::string, base::Bytes> counting;
  // A key that fails a test is skipped, not fatal, so one bad entry cannot block a good one.
  for (const WorkingKey& k : env.keys) {
    if (!RootSigned(k, roots)) continue;
    if (!WithinValidity(k, now)) continue;
    if (k.scope.artifact != kCatalogArtifact) continue;
    // The wildcard is honoured for a key's scope only; the document itself must name the network
    // exactly.
    if (k.scope.network_id != network_id && k.scope.network_id != kAnyNetwork) continue;
    auto pub = base::Base64Decode(k.public_key);
    if (!pub || pub->size() != kEd25519PublicKeySize) continue;
    // Keys get here only after passing the tests above, so a rejected duplicate cannot displace a
    // valid key.
    counting[k.key_id] = std::move(*pub);
  }
  if (counting.empty()) {
    return Refused(kReasonSignature,
                   fmt::format("no valid working-key attestation ({} offered)", env.keys.size()));
  }

  auto payload = base::Base64Decode(env.payload);
  if (!payload) return Refused(kReasonEnvelope, "payload is not base64");

  bool verified = false;
  // One good signature suffices. Unknown key ids and undecodable signatures are passed over.
  for (const EnvelopeSig& s : env.sigs) {
    auto key = counting.find(s.key_id);
    if (key == counting.end()) continue;
    auto sig = base::Base64Decode(s.sig);
    if (!sig) continue;
    // The signature covers the decoded bytes, not their Base64 text.
    if (Ed25519Verify(key->second, *payload, *sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) return Refused(kReasonSignature, "payload signature not verified");

  auto head = DecodeHead(base::ToString(*payload));
  if (!head) return Refused(kReasonPayload, "not JSON");
  if (head->fmt != kCatalogFormat) {
    return Refused(kReasonPayload, "fmt " + logx::Quote(head->fmt));
  }
  if (head->network_id != network_id) {
    return Refused(kReasonPayload, "network_id " + logx::Quote(head->network_id) + " is not " +
                                       logx::Quote(network_id));
  }

  Opened out;
  out.payload = base::ToString(*payload);
  out.head = *head;
  // Expiry is reported before rollback so that the caller can still use an old catalog's
  // API addresses.
  if (head->expires_at < now) {
    // The distance can exceed 64 bits: expires_at = INT64_MIN with a positive `now` gives more
    // than INT64_MAX, so the printed value is capped there.
    const Wide ago = Wide(now) - Wide(head->expires_at);
    out.error = Refuse(kReasonExpired,
                       fmt::format("v{} expired {}s ago", head->version,
                                   static_cast<long long>(ago > INT64_MAX ? INT64_MAX : ago)));
    return out;
  }
  // An equal version passes, so the catalog last seen can be opened again.
  if (head->version < last_seen) {
    return Refused(kReasonRollback,
                   fmt::format("v{} is below last seen v{}", head->version, last_seen));
  }
  return out;
}

Opened OpenCatalog(std::string_view envelope_json, std::span<const base::Bytes> roots,
                   std::string_view network_id, int64_t now, int64_t last_seen) {
  auto env = DecodeEnvelope(envelope_json);
  // The prefix also precedes type errors: a list yields "not JSON: envelope is a list, not an
  // object".
  if (!env) return Refused(kReasonEnvelope, "not JSON: " + env.error().message());
  return OpenEnvelope(*env, roots, network_id, now, last_seen);
}

}  // namespace kelbo::contract
