/*
 * Pins the exact bytes of the canonical request text, then checks that signatures made over it
 * verify and stop verifying when a field changes. Fixed vectors cover the Ed25519 and SHA-256
 * helpers below it, so a failure here tells a changed text format from a changed primitive.
 */
#include "kelbo-engine/contract/signing.h"

#include <gtest/gtest.h>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/contract/ed25519.h"
#include "kelbo-engine/contract/testing/sealer.h"

namespace kelbo::contract {
namespace {

TEST(CanonicalRequest, TelemetryExample) {
  const std::string body = "{}";
  const std::string text =
      CanonicalRequest("POST", "/v1/telemetry", base::AsBytes(body), 1'750'000'000, 7, "N");
  // The nonce N stands before the counter 7, although the call passes the counter first.
  EXPECT_EQ(text,
            "req/1\nPOST\n/v1/telemetry\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\n"
            "1750000000\nN\n7");
  EXPECT_NE(text.back(), '\n');
}

TEST(CanonicalRequest, EmptyBodyHashesTheEmptyString) {
  // The counter is 2^64 - 1, which a signed conversion would print as -1. The lower-case method
  // must come out as POST.
  EXPECT_EQ(CanonicalRequest("post", "/v1/access", {}, 1, 18446744073709551615ull, "n"),
            "req/1\nPOST\n/v1/access\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n1\nn\n"
            "18446744073709551615");
}

TEST(SignRequest, VerifiesUnderThePublicKey) {
  auto kp = testing::KeyPair::Generate();
  const std::string body = R"({"tunnel_public_key":"x"})";
  auto sig =
      SignRequest(kp.PrivateKey(), "POST", "/v1/access", 100, 3, base::AsBytes(body), "nonce");
  ASSERT_TRUE(sig) << sig.error().message();
  // A 64-byte signature is 21 groups of three bytes and one byte over, so Base64 writes 22 groups
  // of four: 88 characters, padding included.
  EXPECT_EQ(sig->size(), 88u);
  auto raw = base::Base64Decode(*sig);
  ASSERT_TRUE(raw);
  const std::string text =
      CanonicalRequest("POST", "/v1/access", base::AsBytes(body), 100, 3, "nonce");
  EXPECT_TRUE(Ed25519Verify(kp.public_key, base::AsBytes(text), *raw));
  // Any field changed breaks it.
  const std::string other =
      CanonicalRequest("POST", "/v1/access", base::AsBytes(body), 100, 4, "nonce");
  // The text differs from the signed one only in the counter, 4 instead of 3.
  EXPECT_FALSE(Ed25519Verify(kp.public_key, base::AsBytes(other), *raw));
}

TEST(SignRequest, MalformedKeyIsAnError) {
  // One byte short of a seed, then no key at all: both must come back as an error, not a crash.
  EXPECT_FALSE(SignRequest(base::Bytes(31, 1), "POST", "/v1/access", 1, 1, {}, "n"));
  EXPECT_FALSE(SignRequest(base::Bytes(), "POST", "/v1/access", 1, 1, {}, "n"));
}

TEST(Ed25519, KnownAnswerOfTheRfc) {
  // RFC 8032 section 7.1, test 1.
  auto seed = *base::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = Ed25519PublicKey(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(base::HexEncode(*pub),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(seed, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(PinSHA256, LowerCaseHexOfTheDer) {
  // Not a certificate: the pin hashes the bytes as given and does not parse them.
  const std::string der = "abc";
  EXPECT_EQ(PinSHA256(base::AsBytes(der)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kelbo::contract
