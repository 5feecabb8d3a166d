/*
 * Wraps OpenSSL's one-shot Ed25519 calls and SHA-256. Generate draws a random seed and hands it to
 * FromSeed, where the OpenSSL key is built and the public half derived; Sign then works from that
 * shared key. Ed25519Verify needs no key object, only raw bytes.
 */
#include "testbed/api/ed25519.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "kelbo-engine/base/random.h"

namespace kelbo::testbed {

namespace {
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
}  // namespace

base::Result<Ed25519Key> Ed25519Key::Generate() {
  base::Bytes seed(kEd25519SeedSize);
  base::CryptoRandom().Fill(seed);
  return FromSeed(seed);
}

base::Result<Ed25519Key> Ed25519Key::FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) return base::Fail("ed25519: seed is not 32 bytes");
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (raw == nullptr) return base::Fail("ed25519: key not accepted");
  Ed25519Key k;
  // Ownership passes to the shared_ptr before anything else can fail, so the early return below
  // frees the key.
  k.pkey_ = std::shared_ptr<EVP_PKEY>(raw, PkeyFree{});
  k.seed_.assign(seed.begin(), seed.end());
  k.public_key_.resize(kEd25519PublicKeySize);
  size_t len = k.public_key_.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second check.
  if (EVP_PKEY_get_raw_public_key(raw, k.public_key_.data(), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return base::Fail("ed25519: public key not derived");
  }
  return k;
}

base::Bytes Ed25519Key::PrivateKey64() const {
  base::Bytes out = seed_;
  out.insert(out.end(), public_key_.begin(), public_key_.end());
  return out;
}

// Returns an empty buffer when OpenSSL fails, so a caller can tell by the size: success gives 64
// bytes. The digest argument is null because Ed25519 hashes internally and OpenSSL accepts no
// separate digest for it.
base::Bytes Ed25519Key::Sign(std::span<const uint8_t> message) const {
  base::Bytes sig(kEd25519SignatureSize);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return {};
  }
  return sig;
}

std::string Ed25519Key::SignBase64(std::string_view message) const {
  return base::Base64Encode(Sign(base::AsBytes(message)));
}

bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Compared with 1 because OpenSSL may return 0 or a negative value on failure, and a negative
  // value would convert to true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::string Sha256Hex(std::string_view data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  return base::HexEncode(digest);
}

}  // namespace kelbo::testbed
