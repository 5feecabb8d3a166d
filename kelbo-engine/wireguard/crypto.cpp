/*
 * Supplies the hashing, key derivation, X25519, authenticated encryption and timestamps that the
 * protocol is built from, on top of OpenSSL and libsodium. Hash feeds Hmac, and Hmac feeds the Kdf
 * functions. AeadSeal and AeadOpen build their nonce from a counter, while XAeadSeal and XAeadOpen
 * take a full 24-byte nonce from the caller. Hash and the counter-based pair reuse thread_local
 * contexts, so they need no locks of their own. Dh and the seal and open functions report failure
 * as false, and their output must not be used then.
 */
#include "kelbo-engine/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace kelbo::wireguard {
namespace {

constexpr size_t kBlake2sBlock = 64;

// These deleters let unique_ptr release OpenSSL objects on early returns too.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Per-thread contexts: the data path encrypts on several threads, and setting up a context
// per packet would cost more than the work.
EVP_MD_CTX* ThreadMdCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  return ctx.get();
}
const EVP_MD* Blake2s() {
  static const EVP_MD* md = EVP_blake2s256();
  return md;
}
const EVP_CIPHER* ChaChaPoly() {
  static const EVP_CIPHER* c = EVP_chacha20_poly1305();
  return c;
}
EVP_MAC* Blake2sMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}

// Four zero bytes, then the counter in little-endian order: counter 0x0102 gives iv[4] = 0x02,
// iv[5] = 0x01 and zeros elsewhere.
void Nonce12(uint8_t iv[12], uint64_t counter) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so both good
// results pass.
const bool kSodiumReady = sodium_init() >= 0;  // NOLINT(cert-err58-cpp): C, cannot throw

}  // namespace

// OPENSSL_cleanse is used because a plain memset of memory that is about to die may be optimised
// away.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// ORs the whole span with no early exit, so the time taken does not reveal where the first nonzero
// byte is. An empty span counts as zero.
bool IsZero(ByteSpan b) {
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

// Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
// Its running time does not depend on where the contents differ, which matters when checking MACs.
bool Equal(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  // RAND_bytes can fail, and this function has no way to report that, so libsodium's generator
  // fills the whole buffer instead.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    randombytes_buf(out.data(), out.size());
  }
}

HashValue Hash(std::initializer_list<ByteSpan> parts) {
  HashValue h{};
  EVP_MD_CTX* ctx = ThreadMdCtx();
  // Restarts the thread's shared context, so one Hash must finish before another begins on the
  // same thread. Hmac respects this by completing the inner hash first.
  EVP_DigestInit_ex(ctx, Blake2s(), nullptr);
  for (ByteSpan p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, h.data(), &len);
  return h;
}

HashValue Hmac(ByteSpan key, ByteSpan input) {
  // HMAC written out over the hash: OpenSSL's HMAC would do the same, but this keeps the
  // key schedule in wiped stack memory.
  uint8_t k[kBlake2sBlock] = {};
  // A key longer than one block is replaced by its hash; a shorter one is padded with zeros, so a
  // 32-byte key is followed by 32 zero bytes.
  if (key.size() > kBlake2sBlock) {
    HashValue kh = Hash({key});
    std::memcpy(k, kh.data(), kh.size());
    Wipe(kh);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlake2sBlock], opad[kBlake2sBlock];
  for (size_t i = 0; i < kBlake2sBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  HashValue inner = Hash({ByteSpan(ipad, sizeof ipad), input});
  HashValue out = Hash({ByteSpan(opad, sizeof opad), inner});
  Wipe(k, sizeof k);
  Wipe(ipad, sizeof ipad);
  Wipe(opad, sizeof opad);
  Wipe(inner);
  return out;
}

// BLAKE2s in its own keyed mode, which gives different results from Hmac above.
Mac KeyedMac(ByteSpan key, ByteSpan input) {
  Mac out{};
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(Blake2sMac()));
  // The output length is an input to BLAKE2s itself, so asking for a short MAC is not the same as
  // cutting down a 32-byte one.
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), input.data(), input.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
    // Cannot happen with a working libcrypto; a zero MAC simply never verifies.
    out.fill(0);
  }
  return out;
}

void Kdf1(Key& t0, ByteSpan key, ByteSpan input) {
  // The inputs are fully consumed before t0 is written, so t0 may be the same object as key, as
  // when a chaining key is updated in place. Kdf2 and Kdf3 keep this order too.
  HashValue prk = Hmac(key, input);
  const uint8_t one = 1;
  t0 = Hmac(prk, ByteSpan(&one, 1));
  Wipe(prk);
}

void Kdf2(Key& t0, Key& t1, ByteSpan key, ByteSpan input) {
  HashValue prk = Hmac(key, input);
  const uint8_t one = 1;
  t0 = Hmac(prk, ByteSpan(&one, 1));
  // Each further output is the HMAC of the previous output followed by its index byte, so t1 comes
  // from t0 and then 2.
  uint8_t buf[kHashSize + 1];
  std::memcpy(buf, t0.data(), kHashSize);
  buf[kHashSize] = 2;
  t1 = Hmac(prk, ByteSpan(buf, sizeof buf));
  Wipe(buf, sizeof buf);
  Wipe(prk);
}

void Kdf3(Key& t0, Key& t1, Key& t2, ByteSpan key, ByteSpan input) {
  HashValue prk = Hmac(key, input);
  const uint8_t one = 1;
  t0 = Hmac(prk, ByteSpan(&one, 1));
  uint8_t buf[kHashSize + 1];
  std::memcpy(buf, t0.data(), kHashSize);
  buf[kHashSize] = 2;
  t1 = Hmac(prk, ByteSpan(buf, sizeof buf));
  // The buffer is reused: t1 replaces t0 and the index becomes 3, so the three outputs form a
  // chain under one prk.
  std::memcpy(buf, t1.data(), kHashSize);
  buf[kHashSize] = 3;
  t2 = Hmac(prk, ByteSpan(buf, sizeof buf));
  Wipe(buf, sizeof buf);
  Wipe(prk);
}

Key GeneratePrivate() {
  Key k;
  RandomBytes(k);
  // X25519 clamping: clears the low three bits of the first byte, then clears the top bit of the
  // last byte and sets the next one. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicFromPrivate(const Key& priv) {
  Key pub{};
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pk(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  size_t len = pub.size();
  // Failure shows up as an all-zero key, which callers can detect with IsZero.
  if (!pk || EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &len) != 1) pub.fill(0);
  return pub;
}

bool Dh(Key& out, const Key& priv, const Key& pub) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pk(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  // This return leaves out unwritten, unlike the failure path below, which zeroes it.
  if (!pk || !peer) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(pk.get(), nullptr));
  size_t len = out.size();
  // OpenSSL refuses an all-zero result itself; the IsZero check keeps that explicit.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    out.fill(0);
    return false;
  }
  // An all-zero secret arises from low-order peer points and would not depend on our private key,
  // so it counts as failure.
  return !IsZero(out);
}

namespace {

// ChaCha20-Poly1305, fetched once: handing EVP the legacy cipher object makes it look the
// implementation up by name on every packet.
const EVP_CIPHER* FetchedChaChaPoly() {
  // Kept for the life of the process and never freed; if the fetch fails, the legacy cipher object
  // is used instead.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c ? c : ChaChaPoly();
}

// One context per thread and direction that stays keyed: packets of one session arrive in
// runs, and then only the nonce changes. The copy of the key is wiped with the context.
struct KeyedCtx {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx{EVP_CIPHER_CTX_new()};
  Key key{};
  bool keyed = false;
  ~KeyedCtx() { OPENSSL_cleanse(key.data(), key.size()); }

  // Sets key (when it changed) and nonce for encrypting (enc) or decrypting.
  bool Init(const Key& k, const uint8_t iv[12], bool enc) {
    if (!ctx) return false;
    // Same key as last time: the null cipher and key arguments keep the existing key setup and
    // replace only the nonce. Each instance must therefore serve a single direction, which is why
    // AeadSeal and AeadOpen have one each.
    if (keyed && CRYPTO_memcmp(k.data(), key.data(), key.size()) == 0) {
      return EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, enc ? 1 : 0) == 1;
    }
    // Cleared before rekeying, so a failed attempt cannot leave the old key recorded as matching a
    // half-changed context.
    keyed = false;
    if (EVP_CipherInit_ex(ctx.get(), FetchedChaChaPoly(), nullptr, k.data(), iv, enc ? 1 : 0) != 1)
      return false;
    key = k;
    keyed = true;
    return true;
  }
};

}  // namespace

// Needs room in out for the plaintext plus the tag: 100 bytes of plaintext produce 116, with the
// tag at offset 100. Empty plaintext yields just a tag. A counter must never repeat under the same
// key, and nothing here checks that.
bool AeadSeal(uint8_t* out, const Key& key, uint64_t counter, ByteSpan plaintext, ByteSpan ad) {
  thread_local KeyedCtx seal;
  uint8_t iv[12];
  Nonce12(iv, counter);
  EVP_CIPHER_CTX* ctx = seal.ctx.get();
  int len = 0;
  if (!seal.Init(key, iv, true)) return false;
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plaintext.size()) == 1;
}

bool AeadOpen(uint8_t* out, const Key& key, uint64_t counter, ByteSpan ciphertext, ByteSpan ad) {
  if (ciphertext.size() < kAeadTagSize) return false;
  thread_local KeyedCtx open;
  const size_t n = ciphertext.size() - kAeadTagSize;
  uint8_t iv[12];
  Nonce12(iv, counter);
  uint8_t tag[kAeadTagSize];
  // Copied because the control call below takes a non-const pointer while the ciphertext is const.
  std::memcpy(tag, ciphertext.data() + n, kAeadTagSize);
  EVP_CIPHER_CTX* ctx = open.ctx.get();
  int len = 0;
  if (!open.Init(key, iv, false)) return false;
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return false;
  int fin = 0;
  // The tag is verified only here, after the plaintext has been written to out, so a false result
  // means those bytes are unauthenticated and must be dropped.
  return EVP_DecryptFinal_ex(ctx, out + n, &fin) == 1;
}

bool XAeadSeal(uint8_t* out, ByteSpan key, ByteSpan nonce24, ByteSpan plaintext, ByteSpan ad) {
  // libsodium gets raw pointers and reads fixed lengths for key and nonce, so the span sizes have
  // to be checked first.
  if (!kSodiumReady || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce24.size() != kXNonceSize)
    return false;
  unsigned long long clen = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, plaintext.data(), plaintext.size(),
                                                    ad.data(), ad.size(), nullptr, nonce24.data(),
                                                    key.data()) == 0;
}

bool XAeadOpen(uint8_t* out, ByteSpan key, ByteSpan nonce24, ByteSpan ciphertext, ByteSpan ad) {
  if (!kSodiumReady || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce24.size() != kXNonceSize || ciphertext.size() < kAeadTagSize)
    return false;
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, ciphertext.data(),
                                                    ciphertext.size(), ad.data(), ad.size(),
                                                    nonce24.data(), key.data()) == 0;
}

std::array<uint8_t, 12> Tai64nFrom(int64_t unix_sec, uint32_t nsec) {
  // TAI64 labels start at 2^62; the extra 10 is the TAI-UTC offset the protocol carries.
  constexpr uint64_t kTai64Base = (uint64_t{1} << 62) + 10;
  constexpr uint32_t kWhitenerMask = 0x1000000 - 1;
  const uint64_t secs = kTai64Base + static_cast<uint64_t>(unix_sec);
  // Clears the low 24 bits, coarsening time to steps of about 16.8 ms: 500000000 becomes
  // 486539264. Two stamps taken within one step can be equal.
  const uint32_t nano = nsec & ~kWhitenerMask;
  std::array<uint8_t, 12> out{};
  // Big-endian, so comparing stamps byte by byte orders them by time. Unix second 0 is stored as
  // 0x400000000000000A.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nano >> (24 - 8 * i));
  return out;
}

std::array<uint8_t, 12> Tai64nNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  // The remainder after whole seconds is below 1000000000, so it fits in 32 bits.
  const auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return Tai64nFrom(secs.count(), static_cast<uint32_t>(nsec.count()));
}

}  // namespace kelbo::wireguard
