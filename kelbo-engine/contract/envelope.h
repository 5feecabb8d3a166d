// The signed catalog envelope ("sealed/1"): working keys attested by the build's trust
// roots, a payload signed by such a key, and the checks of the catalog head inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"

namespace kelbo::contract {

inline constexpr std::string_view kEnvelopeFormat = "sealed/1";
inline constexpr std::string_view kCatalogFormat = "catalog/1";
inline constexpr std::string_view kCatalogArtifact = "catalog";
inline constexpr std::string_view kAnyNetwork = "*";
// Slack on each side of a working key's validity, for clocks that are a little off.
inline constexpr int64_t kKeyValiditySlackSec = 86'400;

struct KeyScope {
  std::string artifact;
  std::string network_id;
};

struct WorkingKey {
  std::string key_id;
  std::string public_key;  // standard Base64, kept exactly as sent
  KeyScope scope;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  std::string root_sig;  // standard Base64
};

struct EnvelopeSig {
  std::string key_id;
  std::string sig;  // standard Base64
};

struct Envelope {
  std::string fmt;
  std::string payload;  // standard Base64 of the catalog document
  std::vector<EnvelopeSig> sigs;
  std::vector<WorkingKey> keys;
};

// The four keys of the catalog document that the envelope check reads.
struct CatalogHead {
  std::string fmt;
  std::string network_id;
  int64_t version = 0;
  int64_t expires_at = 0;
};

// A refused catalog. Found on a base::Error with err.As<CatalogError>().
struct CatalogError {
  std::string reason;  // one of the kReason... texts
  std::string detail;
  // "catalog " + reason + ": " + detail
  std::string Text() const;
  base::Error ToError() const;
};

inline constexpr std::string_view kReasonEnvelope = "envelope";
inline constexpr std::string_view kReasonSignature = "signature";
inline constexpr std::string_view kReasonPayload = "payload";
inline constexpr std::string_view kReasonExpired = "expired";
inline constexpr std::string_view kReasonRollback = "rollback";

// What opening an envelope gives. On success `error` is empty. An expired catalog keeps
// its payload and head beside the "expired" error; every other refusal has only the error.
struct Opened {
  std::string payload;  // the decoded catalog document
  CatalogHead head;
  std::optional<CatalogError> error;

  bool Accepted() const { return !error; }
  bool Expired() const { return error && error->reason == kReasonExpired; }
};

// The JSON decoding of an envelope; the error text is the decoder's own.
base::Result<Envelope> DecodeEnvelope(std::string_view json);

// The text a trust root signs for a working key: "wkey/1" and the key's six fields,
// one per line, no newline at the end.
std::string AttestationText(const WorkingKey& key);

// `roots` are 32-byte Ed25519 public keys; roots of another length are skipped. `now` and
// the versions are unix seconds and catalog versions.
Opened OpenEnvelope(const Envelope& env, std::span<const base::Bytes> roots,
                    std::string_view network_id, int64_t now, int64_t last_seen);
// Decodes the envelope bytes, then OpenEnvelope.
Opened OpenCatalog(std::string_view envelope_json, std::span<const base::Bytes> roots,
                   std::string_view network_id, int64_t now, int64_t last_seen);

}  // namespace kelbo::contract
