/*
 * Turns raw bytes from a RandomSource into hex strings, UUIDs and integers; CryptoRandom supplies
 * one shared source, which aborts the process when OpenSSL cannot deliver.
 */
#include "kelbo-engine/base/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "kelbo-engine/base/encoding.h"

namespace kelbo::base {

namespace {
class OsRandom : public RandomSource {
 public:
  void Fill(std::span<uint8_t> out) override {
    if (out.empty()) return;
    // There is no sound way on from a broken random source: identifiers and keys would repeat.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
  }
};
}  // namespace

RandomSource& CryptoRandom() {
  static OsRandom r;
  return r;
}

std::string RandomHex(size_t bytes, RandomSource& src) {
  Bytes b(bytes);
  src.Fill(b);
  return HexEncode(b);
}

std::string RandomUUIDv4(RandomSource& src) {
  std::array<uint8_t, 16> b{};
  src.Fill(b);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, as a v4 UUID requires: 0xff
  // becomes 0x4f here and 0xbf below.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

uint64_t RandomU64(RandomSource& src) {
  std::array<uint8_t, 8> b{};
  src.Fill(b);
  uint64_t v = 0;
  // The first byte drawn ends up as the most significant one.
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

}  // namespace kelbo::base
