/*
 * Builds the text a request signature covers and signs it. SignRequest hands its arguments to
 * CanonicalRequest and signs the bytes that come back, so a verifier must rebuild the same text
 * byte for byte. Nothing is kept between calls.
 */
#include "kelbo-engine/contract/signing.h"

#include <fmt/format.h>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/contract/ed25519.h"

namespace kelbo::contract {

std::string CanonicalRequest(std::string_view method, std::string_view path,
                             std::span<const uint8_t> body, int64_t time, uint64_t counter,
                             std::string_view nonce) {
  std::string upper(method);
  // Only ASCII a to z change, whatever the locale, so "post" and "POST" sign alike.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The nonce goes before the counter, the reverse of the parameter order. The body enters only as
  // its hash, so newlines in it cannot add lines to the text.
  return fmt::format("req/1\n{}\n{}\n{}\n{}\n{}\n{}", upper, path, Sha256Hex(body), time, nonce,
                     counter);
}

base::Result<std::string> SignRequest(std::span<const uint8_t> private_key, std::string_view method,
                                      std::string_view path, int64_t time, uint64_t counter,
                                      std::span<const uint8_t> body, std::string_view nonce) {
  const std::string text = CanonicalRequest(method, path, body, time, counter, nonce);
  auto sig = Ed25519Sign(private_key, base::AsBytes(text));
  if (!sig) return std::unexpected(sig.error().Wrap("contract: request not signed"));
  return base::Base64Encode(*sig);
}

std::string PinSHA256(std::span<const uint8_t> der) { return Sha256Hex(der); }

}  // namespace kelbo::contract
