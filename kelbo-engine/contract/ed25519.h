// Ed25519 (pure, no pre-hash, no context) and SHA-256 through OpenSSL's EVP interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"

namespace kelbo::contract {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kEd25519SignatureSize = 64;

// The public key of a 32-byte seed.
base::Result<base::Bytes> Ed25519PublicKey(std::span<const uint8_t> seed);
// The 64-byte private key (seed followed by public key) of a 32-byte seed.
base::Result<base::Bytes> Ed25519PrivateKey(std::span<const uint8_t> seed);
// Signs `message` with a 32-byte seed or a 64-byte private key.
base::Result<base::Bytes> Ed25519Sign(std::span<const uint8_t> key,
                                      std::span<const uint8_t> message);
// False for any malformed key or signature as well as for a wrong signature.
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

base::Bytes Sha256(std::span<const uint8_t> data);
std::string Sha256Hex(std::span<const uint8_t> data);  // 64 lower-case hex digits

}  // namespace kelbo::contract
