// Ed25519 keys and SHA-256 for the service double, on OpenSSL's EVP interface.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"

struct evp_pkey_st;

namespace kelbo::testbed {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// An Ed25519 private key kept as its 32-byte seed; copies share the OpenSSL key.
class Ed25519Key {
 public:
  static base::Result<Ed25519Key> Generate();
  static base::Result<Ed25519Key> FromSeed(std::span<const uint8_t> seed);

  const base::Bytes& Seed() const { return seed_; }
  const base::Bytes& PublicKey() const { return public_key_; }
  std::string PublicKeyBase64() const { return base::Base64Encode(public_key_); }
  // The usual 64-byte private-key form: seed followed by public key.
  base::Bytes PrivateKey64() const;

  // Pure Ed25519 (no pre-hash, no context).
  base::Bytes Sign(std::span<const uint8_t> message) const;
  std::string SignBase64(std::string_view message) const;

 private:
  Ed25519Key() = default;
  base::Bytes seed_;
  base::Bytes public_key_;
  std::shared_ptr<evp_pkey_st> pkey_;
};

// False for a key or signature of the wrong length as well as for a bad signature.
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

std::string Sha256Hex(std::string_view data);

}  // namespace kelbo::testbed
