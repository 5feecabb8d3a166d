// Request signing ("req/1") and the SHA-256 pin form of a certificate.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelbo-engine/base/error.h"

namespace kelbo::contract {

// "req/1", the method, the path, the hex SHA-256 of the body, the time, the nonce and the
// counter, one per line, no newline at the end.
std::string CanonicalRequest(std::string_view method, std::string_view path,
                             std::span<const uint8_t> body, int64_t time, uint64_t counter,
                             std::string_view nonce);

// The Ed25519 signature of the canonical text in standard Base64 (88 characters).
// `private_key` is the 64-byte form (seed and public key); a 32-byte seed is accepted too.
base::Result<std::string> SignRequest(std::span<const uint8_t> private_key, std::string_view method,
                                      std::string_view path, int64_t time, uint64_t counter,
                                      std::span<const uint8_t> body, std::string_view nonce);

// SHA-256 of a DER certificate as 64 lower-case hex digits.
std::string PinSHA256(std::span<const uint8_t> der);

}  // namespace kelbo::contract
