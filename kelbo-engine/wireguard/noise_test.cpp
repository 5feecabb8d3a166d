/*
 * Runs both ends of the handshake in one process and checks that they derive matching keys, then
 * that a wrong preshared key and replayed, altered, misaddressed or too frequent initiations are
 * refused. Each handshake test starts from a Pair and passes plain byte arrays between its two
 * Handshake states, in the order create, open, consume, respond, consume, begin session. The last
 * test does the same for the MACs and the cookie reply. Keys are generated afresh on each run, so
 * the checks compare the two sides instead of fixed bytes.
 */
#include "kelbo-engine/wireguard/noise.h"

#include <gtest/gtest.h>

#include "kelbo-engine/wireguard/cookie.h"

namespace kelbo::wireguard {
namespace {

Identity MakeIdentity() {
  Identity id;
  id.private_key = GeneratePrivate();
  id.public_key = PublicFromPrivate(id.private_key);
  return id;
}

struct Pair {
  Identity a = MakeIdentity(), b = MakeIdentity();
  Handshake ha, hb;  // a's state for b, b's state for a
  Pair() {
    // Precompute combines our private key with remote_static, so the peer's public key has to be
    // stored first.
    ha.remote_static = b.public_key;
    hb.remote_static = a.public_key;
    Precompute(ha, a);
    Precompute(hb, b);
  }
};

TEST(Noise, FullHandshakeDerivesMatchingKeys) {
  Pair p;
  Key psk = GeneratePrivate();
  p.ha.preshared_key = psk;
  p.hb.preshared_key = psk;
  InitiationMessage init;
  ASSERT_TRUE(CreateInitiation(p.ha, p.a, 0x11111111, init));
  auto opened = OpenInitiation(p.b, init);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->remote_static, p.a.public_key);
  EXPECT_EQ(opened->sender, 0x11111111u);
  ASSERT_TRUE(ConsumeInitiation(p.hb, *opened, init, std::chrono::milliseconds(0)));
  ResponseMessage resp;
  ASSERT_TRUE(CreateResponse(p.hb, 0x22222222, resp));
  ASSERT_TRUE(ConsumeResponse(p.ha, p.a, resp));
  auto ka = BeginSession(p.ha);
  auto kb = BeginSession(p.hb);
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(ka->initiator);
  EXPECT_FALSE(kb->initiator);
  EXPECT_EQ(ka->send, kb->recv);
  EXPECT_EQ(ka->recv, kb->send);
  // The crossed comparisons above would also hold if both directions shared one key; this rules
  // that out.
  EXPECT_NE(ka->send, ka->recv);
  EXPECT_EQ(ka->remote_index, 0x22222222u);
  EXPECT_EQ(kb->remote_index, 0x11111111u);
}

TEST(Noise, MismatchedPresharedKeyFailsAtResponse) {
  Pair p;
  // Only b's side gets this key. The preshared key is mixed in with the second message, so the
  // initiation still passes and the mismatch first shows in ConsumeResponse.
  p.hb.preshared_key = GeneratePrivate();
  InitiationMessage init;
  ASSERT_TRUE(CreateInitiation(p.ha, p.a, 1, init));
  auto opened = OpenInitiation(p.b, init);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(ConsumeInitiation(p.hb, *opened, init, std::chrono::milliseconds(0)));
  ResponseMessage resp;
  ASSERT_TRUE(CreateResponse(p.hb, 2, resp));
  EXPECT_FALSE(ConsumeResponse(p.ha, p.a, resp));
  // The initiation still waits for a genuine answer.
  EXPECT_EQ(p.ha.state, Handshake::State::kInitiationCreated);
}

TEST(Noise, ReplayedInitiationIsRefused) {
  Pair p;
  InitiationMessage init;
  ASSERT_TRUE(CreateInitiation(p.ha, p.a, 1, init));
  auto o1 = OpenInitiation(p.b, init);
  ASSERT_TRUE(ConsumeInitiation(p.hb, *o1, init, std::chrono::milliseconds(0)));
  auto o2 = OpenInitiation(p.b, init);
  // Opening touches no peer state, so the copy opens again. The refusal comes from last_timestamp
  // in hb, since an interval of zero disables the flood guard.
  ASSERT_TRUE(o2);
  EXPECT_FALSE(ConsumeInitiation(p.hb, *o2, init, std::chrono::milliseconds(0)));
}

TEST(Noise, TamperedOrMisaddressedInitiationIsRefused) {
  Pair p;
  InitiationMessage init;
  ASSERT_TRUE(CreateInitiation(p.ha, p.a, 1, init));
  // In WireGuard's layout byte 8 lies in the ephemeral key, 40 and 70 in the encrypted static key,
  // 90 and 110 in the encrypted timestamp. The last two are caught only by ConsumeInitiation, so
  // either stage may refuse.
  for (size_t byte : {8u, 40u, 70u, 90u, 110u}) {
    InitiationMessage bad = init;
    bad[byte] ^= 0x40;
    auto o = OpenInitiation(p.b, bad);
    if (o) {
      EXPECT_FALSE(ConsumeInitiation(p.hb, *o, bad, std::chrono::milliseconds(0))) << byte;
    }
  }
  // Meant for someone else.
  Identity c = MakeIdentity();
  EXPECT_FALSE(OpenInitiation(c, init));
}

TEST(Noise, InitiationFloodIsRefused) {
  Pair p;
  InitiationMessage i1, i2;
  ASSERT_TRUE(CreateInitiation(p.ha, p.a, 1, i1));
  auto o1 = OpenInitiation(p.b, i1);
  ASSERT_TRUE(ConsumeInitiation(p.hb, *o1, i1, std::chrono::seconds(10)));
  // A newer initiation too soon after the last one is refused.
  p.hb.last_timestamp = {};
  // With last_timestamp cleared, the replay guard cannot be what refuses i2, which leaves the
  // ten-second interval.
  ASSERT_TRUE(CreateInitiation(p.ha, p.a, 2, i2));
  auto o2 = OpenInitiation(p.b, i2);
  ASSERT_TRUE(o2);
  EXPECT_FALSE(ConsumeInitiation(p.hb, *o2, i2, std::chrono::seconds(10)));
}

TEST(Cookie, Mac1AndCookieRoundTrip) {
  TimerConfig timers;
  Identity responder = MakeIdentity();
  CookieChecker checker(&timers);
  checker.Init(responder.public_key);
  CookieGenerator gen(&timers);
  gen.Init(responder.public_key);

  InitiationMessage msg{};
  msg[0] = 1;
  gen.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMac1(msg));
  const uint8_t src[] = {192, 0, 2, 7, 0x1f, 0x90};
  EXPECT_FALSE(checker.CheckMac2(msg, src));  // no cookie yet: MAC2 is zero

  InitiationMessage bad = msg;
  bad[20] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(bad));
  CookieChecker other(&timers);
  other.Init(MakeIdentity().public_key);
  EXPECT_FALSE(other.CheckMac1(msg));

  std::array<uint8_t, 64> reply;
  ASSERT_TRUE(checker.CreateReply(reply, msg, 42, src));
  std::array<uint8_t, 64> forged = reply;
  // Byte 40 lies in the encrypted cookie. The forgery goes in first, to show that a failed reply
  // does not stop the genuine one from being accepted.
  forged[40] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(forged));
  ASSERT_TRUE(gen.ConsumeReply(reply));
  gen.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, src));
  // Only the last address byte differs, which shows that the cookie is bound to the source.
  const uint8_t other_src[] = {192, 0, 2, 8, 0x1f, 0x90};
  EXPECT_FALSE(checker.CheckMac2(msg, other_src));
}

}  // namespace
}  // namespace kelbo::wireguard
