/*
 * Pins the JSON form of the state, failure and request types by comparing whole serialized
 * strings, so key order and left-out keys are checked together. A state also goes back from JSON
 * to fields and is compared with the original. Bad input passes the parser first, so its refusal
 * comes from the type's own reader. The last case carries a failure through a wrapped error and
 * takes it out again.
 */
#include "kelbo-engine/core/state.h"

#include <gtest/gtest.h>

namespace kelbo::core {
namespace {

TEST(Vpn2State, IdleHoldsOnlyPhaseAndUpdatedAt) {
  Vpn2State s;
  EXPECT_EQ(base::Dump(s.ToJson()), R"({"phase":"idle","updated_at":0})");
}

TEST(Vpn2State, KeysInWireOrderAndRoundTrip) {
  Vpn2State s;
  s.phase = "failed";
  s.country = "DE";
  s.node_id = "de-1";
  s.city = "Berlin";
  s.via = "nl-2";
  s.path = "udp";
  s.port = 51820;
  s.attempt_id = "ab";
  // The empty third field is the code; it is absent from the nested object expected below.
  s.failure = std::make_shared<const Vpn2Failure>(
      Vpn2Failure{"N_ALL_UDP_EXHAUSTED", "handshake", "", "no entry point answered", "ab"});
  s.updated_at = 1700000000;
  EXPECT_EQ(base::Dump(s.ToJson()),
            R"({"phase":"failed","country":"DE","node_id":"de-1","city":"Berlin","via":"nl-2",)"
            R"("path":"udp","port":51820,"attempt_id":"ab","failure":{"outcome":)"
            R"("N_ALL_UDP_EXHAUSTED","stage":"handshake","text":"no entry point answered",)"
            R"("attempt_id":"ab"},"updated_at":1700000000})");
  auto back = Vpn2State::FromJson(s.ToJson());
  ASSERT_TRUE(back);
  // The failure is rebuilt from JSON, so equality has to compare the objects behind the pointers,
  // not their addresses.
  EXPECT_EQ(*back, s);
  EXPECT_EQ(s.failure->Error(), "N_ALL_UDP_EXHAUSTED at handshake: no entry point answered");
}

TEST(Vpn2State, PhaseToStage) {
  struct {
    const char* phase;
    const char* stage;
  } cases[] = {{"access", "access"},      {"catalog", "catalog"},     {"starting", "start"},
               {"knocking", "handshake"}, {"verifying", "handshake"}, {"idle", "handshake"}};
  for (auto c : cases) {
    Vpn2State s;
    s.phase = c.phase;
    EXPECT_EQ(s.Phase2Stage(), c.stage) << c.phase;
  }
}

TEST(Vpn2State, HostileInputIsAnError) {
  // In turn: not an object, no phase, then a phase, a port and a failure of the wrong type.
  for (const char* bad : {R"([1,2])", R"({"updated_at":1})", R"({"phase":5})",
                          R"({"phase":"idle","port":"x"})", R"({"phase":"idle","failure":3})"}) {
    auto j = base::ParseOrderedJson(bad);
    ASSERT_TRUE(j);
    EXPECT_FALSE(Vpn2State::FromJson(*j)) << bad;
  }
}

TEST(Request, DefaultsAndOmittedKeys) {
  auto j = base::ParseOrderedJson(R"({"country":"NL"})");
  auto r = Request::FromJson(*j);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsChain());
  // The kill switch and the starter are written even at their defaults, while an empty entry
  // country and the two other false flags are left out.
  EXPECT_EQ(base::Dump(r->ToJson()), R"({"country":"NL","kill_switch":false,"started_by":""})");
  Request chain{"US", "NL", true, true, "app", true};
  EXPECT_TRUE(chain.IsChain());
  EXPECT_EQ(base::Dump(chain.ToJson()),
            R"({"country":"US","entry_country":"NL","kill_switch":true,)"
            R"("include_all_networks":true,"started_by":"app","only_tls":true})");
  EXPECT_FALSE(Request::FromJson(*base::ParseOrderedJson(R"({"kill_switch":"yes"})")));
}

TEST(Vpn2Failure, TravelsInsideAnError) {
  auto f = std::make_shared<const Vpn2Failure>(Vpn2Failure{"X_UNKNOWN", "start", "", "boom", ""});
  // The added context must not hide the failure from AsFailure.
  base::Error e = FailureError(f).Wrap("host");
  ASSERT_TRUE(AsFailure(e));
  EXPECT_EQ(AsFailure(e)->text, "boom");
  EXPECT_FALSE(AsFailure(base::Error("plain")));
}

}  // namespace
}  // namespace kelbo::core
