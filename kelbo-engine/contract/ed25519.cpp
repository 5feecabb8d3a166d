/*
 * Wraps OpenSSL's EVP calls for Ed25519 keys and signatures and for SHA-256 in functions that take
 * spans and return byte vectors. Private-key work goes through FromSeed, which reduces both
 * accepted key forms to the 32-byte seed; verification builds its key from the raw public bytes
 * instead. EVP keys and contexts sit in unique_ptr wrappers, so an early return frees them.
 * Signing and key derivation report failures as error texts, while verification folds them into
 * false.
 */
#include "kelbo-engine/contract/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace kelbo::contract {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Pkey FromSeed(std::span<const uint8_t> key) {
  // A 64-byte private key carries its seed in the first half.
  if (key.size() == kEd25519PrivateKeySize) key = key.first(kEd25519SeedSize);
  if (key.size() != kEd25519SeedSize) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
}

}  // namespace

base::Result<base::Bytes> Ed25519PublicKey(std::span<const uint8_t> seed) {
  // FromSeed alone would also let a 64-byte private key through, so the stricter length rule has
  // to be applied here.
  if (seed.size() != kEd25519SeedSize) return base::Fail("ed25519: seed is not 32 bytes");
  Pkey pkey = FromSeed(seed);
  if (!pkey) return base::Fail("ed25519: seed not accepted");
  base::Bytes pub(kEd25519PublicKeySize);
  size_t len = pub.size();
  // `len` goes in as the buffer's capacity and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return base::Fail("ed25519: public key not derived");
  }
  return pub;
}

base::Result<base::Bytes> Ed25519PrivateKey(std::span<const uint8_t> seed) {
  // This call also rejects a wrong seed length, so the copy below is exactly 32 bytes and the
  // result 64.
  auto pub = Ed25519PublicKey(seed);
  if (!pub) return std::unexpected(pub.error());
  base::Bytes priv(seed.begin(), seed.end());
  priv.insert(priv.end(), pub->begin(), pub->end());
  return priv;
}

base::Result<base::Bytes> Ed25519Sign(std::span<const uint8_t> key,
                                      std::span<const uint8_t> message) {
  Pkey pkey = FromSeed(key);
  if (!pkey) return base::Fail("ed25519: private key is not 32 or 64 bytes");
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses an
  // explicit digest for this key type.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::Fail("ed25519: signer not ready");
  }
  base::Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  // Ed25519 works in OpenSSL only through the one-shot call, so the whole message must be in
  // memory.
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return base::Fail("ed25519: signing failed");
  }
  return sig;
}

bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // The result can be negative on an error, which would convert to true; comparing with 1 accepts
  // a match alone.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

base::Bytes Sha256(std::span<const uint8_t> data) {
  base::Bytes out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::span<const uint8_t> data) { return base::HexEncode(Sha256(data)); }

}  // namespace kelbo::contract
