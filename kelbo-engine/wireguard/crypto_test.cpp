/*
 * Pins the crypto wrappers to fixed known-answer vectors, then checks that opening undoes sealing
 * and that a changed byte, counter or key is refused. Keys are mostly counting byte patterns, and
 * one shared text serves as plaintext for the AEAD tests. A further test compares seals from new
 * threads with seals made one after another on a single thread, so state kept between calls would
 * show. The last part feeds tables of packet counters to a replay filter, one new filter per
 * table, where each answer depends on the counters before it.
 */
#include "kelbo-engine/wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/wireguard/replay.h"

namespace kelbo::wireguard {
namespace {

std::string Hex(ByteSpan b) { return base::HexEncode(b); }
// The text must be valid hex for at most 32 bytes, since the copy runs for the decoded length and
// not for the size of the key. Shorter text leaves the remaining bytes zero.
Key KeyFromHex(const std::string& h) {
  Key k{};
  auto b = base::HexDecode(h);
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}
// The result is a view, so the string has to outlive it. A temporary made from a literal lasts to
// the end of the full expression, which is enough for a call argument.
ByteSpan Str(const std::string& s) { return base::AsBytes(s); }

TEST(Crypto, Blake2sKnownAnswer) {
  EXPECT_EQ(Hex(Hash({Str("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The same text split across parts hashes the same.
  EXPECT_EQ(Hash({Str("a"), Str("bc")}), Hash({Str("abc")}));
}

TEST(Crypto, KeyedBlake2s128) {
  Key key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Hex(KeyedMac(key, Str("The quick brown fox"))), "620aec2189126dfadcb054f2c489ea77");
}

TEST(Crypto, HmacBlake2sAndKdf) {
  EXPECT_EQ(Hex(Hmac(Str("key"), Str("The quick brown fox jumps over the lazy dog"))),
            "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
  Key ck;
  for (int i = 0; i < 32; ++i) ck[i] = static_cast<uint8_t>(i);
  Key t0, t1, t2;
  Kdf3(t0, t1, t2, ck, Str("input"));
  EXPECT_EQ(Hex(t0), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(Hex(t1), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(Hex(t2), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  // HKDF output n depends on the earlier outputs but not on how many are asked for, so the shorter
  // forms must give the first outputs of Kdf3.
  Key a, b;
  Kdf2(a, b, ck, Str("input"));
  EXPECT_EQ(a, t0);
  EXPECT_EQ(b, t1);
  Kdf1(a, ck, Str("input"));
  EXPECT_EQ(a, t0);
}

TEST(Crypto, X25519Rfc7748) {
  const Key alice = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // These private keys are not clamped: the first byte 0x77 has its low three bits set. The public
  // keys match only if the scalar is clamped during the multiplication.
  EXPECT_EQ(Hex(PublicFromPrivate(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(PublicFromPrivate(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1, s2;
  ASSERT_TRUE(Dh(s1, alice, PublicFromPrivate(bob)));
  ASSERT_TRUE(Dh(s2, bob, PublicFromPrivate(alice)));
  EXPECT_EQ(Hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  // A low-order point gives an all-zero secret, which must be refused.
  Key zero_point{};
  Key out;
  EXPECT_FALSE(Dh(out, alice, zero_point));
}

// 114 bytes: one full 64-byte ChaCha20 block and 50 bytes of a second, so a partial last block is
// covered too.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

TEST(Crypto, ChaCha20Poly1305WithProtocolNonce) {
  // RFC 8439's key, AAD and text; the nonce is 0^32 || the little-endian counter.
  Key key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const auto aad = *base::HexDecode("50515253c0c1c2c3c4c5c6c7");
  // Stored little-endian this gives the nonce bytes 40 41 ... 47 after four zero bytes. All eight
  // differ, so a wrong byte order would change the ciphertext.
  const uint64_t counter = 0x4746454443424140ull;
  std::vector<uint8_t> out(kSunscreen.size() + kAeadTagSize);
  ASSERT_TRUE(AeadSeal(out.data(), key, counter, Str(kSunscreen), aad));
  EXPECT_EQ(Hex(out),
            "a479cb54628946d6f4042a8e384ef4bd2fbc7330b8be55eb2d8dc18aaa51d66a8ec1f8d3619a258db0ac56"
            "956015b7b4"
            "937e9b8e6aa957b3dc0214d803d77660aabc913092971da8f207171ce7843608162e2e759d8efc25d8d093"
            "6990af63c8"
            "20ba87e8a955b5c8274ef7d10f6fafd046472dbf189b668bd430aef9147e99cb6c89");
  std::vector<uint8_t> back(kSunscreen.size());
  ASSERT_TRUE(AeadOpen(back.data(), key, counter, out, aad));
  EXPECT_EQ(base::ToString(back), kSunscreen);
  out[5] ^= 1;
  EXPECT_FALSE(AeadOpen(back.data(), key, counter, out, aad));
  // The flipped bit is restored first, so the next refusal can come from the counter alone, and
  // `out` is whole again for the in-place comparison.
  out[5] ^= 1;
  EXPECT_FALSE(AeadOpen(back.data(), key, counter + 1, out, aad));
  // In place, as the data path uses it.
  std::vector<uint8_t> buf(kSunscreen.begin(), kSunscreen.end());
  // The buffer grows before its pointer is taken, because resizing may move it. The plaintext span
  // still covers just the text, and the tag lands in the 16 bytes after it.
  buf.resize(buf.size() + kAeadTagSize);
  ASSERT_TRUE(AeadSeal(buf.data(), key, counter, ByteSpan(buf.data(), kSunscreen.size()), aad));
  EXPECT_EQ(buf, out);
}

// The data path keeps a context keyed per thread; a change of key, a new nonce and a failed
// open in between must give exactly what a fresh context gives.
TEST(Crypto, KeyedContextMatchesFreshOneAcrossKeysNoncesAndFailures) {
  Key k1, k2;
  for (int i = 0; i < 32; ++i) {
    k1[i] = static_cast<uint8_t>(i);
    k2[i] = static_cast<uint8_t>(0xff - i);
  }
  struct Step {
    const Key* key;
    uint64_t counter;
  };
  // Covers a new counter under the same key, the same counter 0 under another key, returns to an
  // earlier key and a gap from 0 to 7. No pair of key and counter repeats.
  const std::vector<Step> steps = {{&k1, 0}, {&k1, 1}, {&k2, 0}, {&k1, 2},
                                   {&k2, 7}, {&k2, 8}, {&k1, 3}};
  std::vector<std::vector<uint8_t>> fresh;
  for (const Step& st : steps) {
    std::vector<uint8_t> out(kSunscreen.size() + kAeadTagSize);
    // A new thread starts with new contexts.
    std::thread([&] {
      // ASSERT_TRUE returns from the lambda, not from the test, so the join still happens. The
      // join also ends the writing to `out` before it is stored.
      ASSERT_TRUE(AeadSeal(out.data(), *st.key, st.counter, Str(kSunscreen), {}));
    }).join();
    fresh.push_back(out);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    std::vector<uint8_t> out(kSunscreen.size() + kAeadTagSize);
    ASSERT_TRUE(AeadSeal(out.data(), *steps[i].key, steps[i].counter, Str(kSunscreen), {}));
    EXPECT_EQ(out, fresh[i]) << i;
    std::vector<uint8_t> back(kSunscreen.size());
    auto forged = out;
    forged[3] ^= 0x40;
    EXPECT_FALSE(AeadOpen(back.data(), *steps[i].key, steps[i].counter, forged, {}));
    // The open with the wrong key comes right before the good one, so a context left on the other
    // key would make the good open fail.
    const Key& other = steps[i].key == &k1 ? k2 : k1;
    EXPECT_FALSE(AeadOpen(back.data(), other, steps[i].counter, out, {}));
    ASSERT_TRUE(AeadOpen(back.data(), *steps[i].key, steps[i].counter, out, {})) << i;
    EXPECT_EQ(base::ToString(back), kSunscreen);
  }
}

TEST(Crypto, XChaCha20Poly1305DraftVector) {
  std::vector<uint8_t> key(32), nonce(24);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  for (int i = 0; i < 24; ++i) nonce[i] = static_cast<uint8_t>(0x40 + i);
  const auto aad = *base::HexDecode("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> out(kSunscreen.size() + kAeadTagSize);
  ASSERT_TRUE(XAeadSeal(out.data(), key, nonce, Str(kSunscreen), aad));
  // The tag depends on the whole ciphertext, so these 16 bytes and the first 8 stand in for
  // comparing all 130.
  EXPECT_EQ(Hex(ByteSpan(out).last(16)), "c0875924c1c7987947deafd8780acf49");
  EXPECT_EQ(Hex(ByteSpan(out).first(8)), "bd6d179d3e83d43b");
  std::vector<uint8_t> back(kSunscreen.size());
  ASSERT_TRUE(XAeadOpen(back.data(), key, nonce, out, aad));
  EXPECT_EQ(base::ToString(back), kSunscreen);
}

TEST(Crypto, Tai64n) {
  // Unix second 0 becomes 2^62 + 10, big-endian in the first eight bytes, with the nanoseconds in
  // the last four.
  const auto t = Tai64nFrom(0, 0);
  EXPECT_EQ(Hex(t), "400000000000000a00000000");
  // Nanoseconds are rounded down to 2^24 ns steps.
  EXPECT_EQ(Hex(Tai64nFrom(1, 0x01ffffff)), "400000000000000b01000000");
}

// accepted[i] is the expected answer for counters[i], so both lists need the same length.
struct ReplayCase {
  const char* name;
  std::vector<uint64_t> counters;
  std::vector<bool> accepted;
};

class ReplayTest : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTest, Window) {
  const auto& c = GetParam();
  ReplayFilter f;
  // Counters must stay below this value, 2^64 - 8193: the limit case takes limit - 1 and refuses
  // limit itself.
  const uint64_t limit = ~uint64_t{0} - (uint64_t{1} << 13);
  for (size_t i = 0; i < c.counters.size(); ++i) {
    EXPECT_EQ(f.ValidateCounter(c.counters[i], limit), c.accepted[i])
        << c.name << ": counter " << c.counters[i] << " at step " << i;
  }
}

constexpr uint64_t W = ReplayFilter::kWindowSize;
const uint64_t kLimit = ~uint64_t{0} - (uint64_t{1} << 13);

// A counter exactly W behind the newest still passes: after W + 10, 10 is accepted and 9 is
// refused. After a jump from 1 to 2W + 1, 1 is too old, while W + 1 is unseen and must not be
// mistaken for a repeat.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayTest,
    ::testing::Values(
        ReplayCase{"first and repeat", {0, 0}, {true, false}},
        ReplayCase{"in order", {0, 1, 2, 3}, {true, true, true, true}},
        ReplayCase{"out of order within window", {5, 3, 4, 3, 5}, {true, true, true, false, false}},
        ReplayCase{"just inside the window", {W + 10, 10, 10}, {true, true, false}},
        ReplayCase{"just outside the window", {W + 10, 9}, {true, false}},
        ReplayCase{
            "big jump clears stale bits", {1, 2 * W + 1, 1, W + 1}, {true, true, false, true}},
        ReplayCase{
            "jump by whole ring", {64, 64 + 128 * 64, 64 + 128 * 64 - 1}, {true, true, true}},
        ReplayCase{
            "block edge", {63, 64, 63, 64, 127, 128}, {true, true, false, false, true, true}},
        ReplayCase{"at the limit", {kLimit - 1, kLimit, kLimit + 1}, {true, false, false}}),
    [](const auto& info) {
      // googletest takes only letters, digits and underscores in these names, so "in order"
      // becomes "in_order". The names must stay distinct after the replacement.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace kelbo::wireguard
