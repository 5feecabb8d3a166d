// Random numbers. Identifiers come from the cryptographic source; tests inject their own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelbo::base {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Fill(std::span<uint8_t> out) = 0;
};

// The operating system's cryptographic random source (OpenSSL's RAND_bytes).
RandomSource& CryptoRandom();

std::string RandomHex(size_t bytes, RandomSource& src = CryptoRandom());  // lower case
std::string RandomUUIDv4(RandomSource& src = CryptoRandom());
uint64_t RandomU64(RandomSource& src = CryptoRandom());

}  // namespace kelbo::base
