// The protocol's primitives over OpenSSL 3 (X25519, ChaCha20-Poly1305, BLAKE2s, HMAC-BLAKE2s,
// keyed BLAKE2s) and libsodium (XChaCha20-Poly1305), named as the protocol names them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kelbo::wireguard {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;  // private, public, symmetric and preshared keys
using HashValue = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using ByteSpan = std::span<const uint8_t>;

// Overwrites secrets so they do not linger in memory.
void Wipe(void* p, size_t n);
template <class T, size_t N>
void Wipe(std::array<T, N>& a) {
  Wipe(a.data(), sizeof(T) * N);
}
bool IsZero(ByteSpan b);
// Constant-time comparison.
bool Equal(ByteSpan a, ByteSpan b);

void RandomBytes(std::span<uint8_t> out);

// Hash(x) = BLAKE2s-256 of the concatenation of the parts.
HashValue Hash(std::initializer_list<ByteSpan> parts);
// HMAC(key, input) with BLAKE2s-256 (block 64 bytes), as the protocol's KDF uses it.
HashValue Hmac(ByteSpan key, ByteSpan input);
// Mac(key, input) = keyed BLAKE2s with a 16-byte output (MAC1, MAC2, cookies).
Mac KeyedMac(ByteSpan key, ByteSpan input);
// KDF_n(key, input) for n = 1..3 (HKDF over HMAC-BLAKE2s).
void Kdf1(Key& t0, ByteSpan key, ByteSpan input);
void Kdf2(Key& t0, Key& t1, ByteSpan key, ByteSpan input);
void Kdf3(Key& t0, Key& t1, Key& t2, ByteSpan key, ByteSpan input);

// X25519. GeneratePrivate clamps as the curve asks. Dh fails (false) when the shared
// secret is all zero (a low-order point).
Key GeneratePrivate();
Key PublicFromPrivate(const Key& priv);
bool Dh(Key& out, const Key& priv, const Key& pub);

// ChaCha20-Poly1305 with the 96-bit nonce 0^32 || little-endian counter. `out` has room for
// plaintext + tag (Seal) or ciphertext - tag (Open); in place (out == in) is allowed.
bool AeadSeal(uint8_t* out, const Key& key, uint64_t counter, ByteSpan plaintext, ByteSpan ad);
bool AeadOpen(uint8_t* out, const Key& key, uint64_t counter, ByteSpan ciphertext, ByteSpan ad);

// XChaCha20-Poly1305 (cookie replies).
bool XAeadSeal(uint8_t* out, ByteSpan key, ByteSpan nonce24, ByteSpan plaintext, ByteSpan ad);
bool XAeadOpen(uint8_t* out, ByteSpan key, ByteSpan nonce24, ByteSpan ciphertext, ByteSpan ad);

// TAI64N of the wall clock, with the nanoseconds rounded down so that the timestamp does not
// reveal the clock's fine grain.
std::array<uint8_t, 12> Tai64nNow();
std::array<uint8_t, 12> Tai64nFrom(int64_t unix_sec, uint32_t nsec);

}  // namespace kelbo::wireguard
