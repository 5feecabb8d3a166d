/*
 * Checks how daemon JSON turns into typed state, failure and catalog values. Most state tests make
 * a round trip: wrap() puts the daemon's object into an envelope and fromEvent() reads that
 * envelope back, so the two must agree. Other state tests build or alter the envelope by hand to
 * reach input that wrap() does not give. Failures and catalogs are decoded directly. In the cases
 * covered, a missing field takes a default, while a field of the wrong type raises
 * Vpn2FormatError.
 */
#include "kelbo/tunnel_client/vpn2.h"

#include <gtest/gtest.h>

namespace kelbo::tunnel_client {
namespace {

using nlohmann::json;

// Takes a bare daemon state through both steps, since fromEvent() expects the envelope and not the
// daemon's own object.
Vpn2State decode(const json& daemonState) {
  return Vpn2State::fromEvent(Vpn2State::wrap(daemonState));
}

TEST(Vpn2StateTest, PhaseDecidesTheSystemAndTheGetters) {
  struct Case {
    json phase;  // null: missing
    const char* system;
    // In each row active equals up or busy: "connected" is active through up, "knocking" is active
    // through busy, and "idle" is neither.
    bool active, up, busy;
  };
  const Case cases[] = {
      {"connected", "connected", true, true, false},
      {"recovering", "connected", true, true, false},
      {"idle", "disconnected", false, false, false},
      {"failed", "disconnected", false, false, false},
      {"", "disconnected", false, false, false},
      {nullptr, "disconnected", false, false, false},
      {"knocking", "connecting", true, false, true},
      {"catalog", "connecting", true, false, true},
      {"starting", "connecting", true, false, true},
  };
  for (const auto& c : cases) {
    json state = {{"updated_at", 5}};
    // A null phase leaves the key out altogether, so that row tests a missing key and not a JSON
    // null.
    if (!c.phase.is_null()) state["phase"] = c.phase;
    const Vpn2State s = decode(state);
    SCOPED_TRACE(c.phase.dump());
    EXPECT_EQ(s.system(), c.system);
    EXPECT_EQ(s.systemActive(), c.active);
    EXPECT_EQ(s.isUp(), c.up);
    EXPECT_EQ(s.isBusy(), c.busy);
  }
}

TEST(Vpn2StateTest, NonObjectWrapsAsTheEmptyObject) {
  // json() is the JSON null. None of these four values is an object, and wrap() must accept them
  // without throwing.
  for (const json& v : {json(), json("text"), json(5), json::array()}) {
    const json envelope = Vpn2State::wrap(v);
    // The holder is JSON text inside a string, not a nested object, hence the comparison with
    // "{}".
    EXPECT_EQ(envelope["holder"], "{}");
    EXPECT_EQ(envelope["hasProfile"], true);
    const Vpn2State s = Vpn2State::fromEvent(envelope);
    EXPECT_EQ(s.system(), "disconnected");
    EXPECT_EQ(s.phase(), "idle");
    EXPECT_EQ(s.updatedAt(), 0);
    // Equality with a default-constructed state also covers the fields that have no check of their
    // own here.
    EXPECT_EQ(s, Vpn2State());
  }
}

TEST(Vpn2StateTest, DecodesEveryCarriedFieldAndItsTextForm) {
  const json daemon = {{"phase", "failed"},
                       {"node_id", "n1"},
                       {"via", "tls"},
                       {"path", "wg"},
                       {"attempt_id", "abc"},
                       {"updated_at", 1700.9},
                       {"country", "DE"},
                       {"port", 51820},
                       {"failure", {{"stage", "access"}, {"text", "denied"}}}};
  const Vpn2State s = decode(daemon);
  EXPECT_EQ(s.nodeId(), "n1");
  EXPECT_EQ(s.via(), "tls");
  EXPECT_EQ(s.path(), "wg");
  EXPECT_EQ(s.attemptId(), "abc");
  // The fraction is cut off, not rounded: 1700.9 gives 1700, where rounding would give 1701.
  EXPECT_EQ(s.updatedAt(), 1700);
  ASSERT_TRUE(s.failure());
  // The failure block above has a stage and a text but no outcome, so the default outcome appears
  // here and in the text form.
  EXPECT_EQ(s.failure()->outcome(), "X_UNKNOWN");
  EXPECT_EQ(s.toString(),
            "Vpn2State(system=disconnected phase=failed node=n1 via=tls path=wg "
            "failure=Vpn2Failure(X_UNKNOWN at access: denied))");
  // An empty via and an absent failure drop out of the text form, while node= and path= are
  // printed even when empty.
  EXPECT_EQ(decode({{"phase", "idle"}}).toString(),
            "Vpn2State(system=disconnected phase=idle node= path=)");
}

TEST(Vpn2StateTest, EnvelopeWithoutSystemIsInvalidAndUnreadableHolderIsEmpty) {
  // This envelope does not come from wrap(). "invalid" is kept apart from "disconnected", which an
  // empty daemon state gives, and it must not count as active.
  const Vpn2State s = Vpn2State::fromEvent(json{{"holder", "not json"}});
  EXPECT_EQ(s.system(), "invalid");
  EXPECT_EQ(s.phase(), "idle");
  EXPECT_FALSE(s.systemActive());
}

TEST(Vpn2StateTest, WrongTypesAreClearErrors) {
  // 1e300 is a number, yet far beyond any 64-bit integer (about 9.2e18 when signed), so it must be
  // rejected before conversion. The last row shows that a wrong type inside the nested failure
  // also fails the whole state.
  const json bad[] = {
      {{"phase", 5}},
      {{"phase", "idle"}, {"node_id", json::array()}},
      {{"phase", "idle"}, {"updated_at", "yesterday"}},
      {{"phase", "idle"}, {"updated_at", 1e300}},
      {{"phase", "idle"}, {"failure", {{"outcome", false}}}},
  };
  for (const auto& b : bad) {
    EXPECT_THROW(decode(b), Vpn2FormatError) << b.dump();
  }
  // An envelope must be an object; only the daemon state given to wrap() may be something else.
  EXPECT_THROW(Vpn2State::fromEvent(json::array()), Vpn2FormatError);
  try {
    decode({{"phase", 5}});
  } catch (const Vpn2FormatError& e) {
    // The message has to name both the block and the field. That this input throws is already
    // proven by the first row of the loop.
    EXPECT_STREQ(e.what(), "Vpn2FormatError(state: \"phase\" is not a text)");
  }
}

TEST(Vpn2StateTest, RefusedBlockIsRead) {
  json env = Vpn2State::wrap(json{{"phase", "idle"}});
  // The block is added after wrap(), beside the holder and not within it.
  env["refused"] = {{"at", 12}, {"error", "busy"}, {"foreign", {"wg0", 3, "tun1"}}};
  const Vpn2State s = Vpn2State::fromEvent(env);
  EXPECT_EQ(s.refusedAt(), 12);
  EXPECT_EQ(s.refusedError(), "busy");
  // The number 3 is skipped and the order of the rest is kept: a wrong type inside this list does
  // not throw.
  EXPECT_EQ(s.foreignTunnels(), (std::vector<std::string>{"wg0", "tun1"}));
}

TEST(Vpn2FailureTest, DefaultsAndTextForm) {
  const Vpn2Failure f = Vpn2Failure::fromJson(json::object());
  EXPECT_EQ(f.outcome(), "X_UNKNOWN");
  // Only the outcome has a visible default; the empty stage and text leave "at : " with nothing
  // around the colon.
  EXPECT_EQ(f.toString(), "Vpn2Failure(X_UNKNOWN at : )");
  const Vpn2Failure g = Vpn2Failure::fromJson({{"outcome", "C_CANCELLED"},
                                               {"stage", "start"},
                                               {"code", "c"},
                                               {"text", "t"},
                                               {"attempt_id", "a"}});
  // Five different values in the constructor's order, so two swapped fields would break the
  // equality.
  EXPECT_EQ(g, Vpn2Failure("C_CANCELLED", "start", "c", "t", "a"));
  EXPECT_THROW(Vpn2Failure::fromJson(json("x")), Vpn2FormatError);
}

TEST(Vpn2CatalogTest, DecodesUpperCasedCodesAndDefaults) {
  const auto c = Vpn2Catalog::fromJsonString(
      R"({"version":7,"countries":[{"iso":"de"},{"city":"x"}],"chains":[{"entry":"de","exit":"us"},{}]})");
  EXPECT_EQ(c.version(), 7);
  ASSERT_EQ(c.countries().size(), 2u);
  EXPECT_EQ(c.countries()[0].iso(), "DE");
  // An entry without its code is kept with an empty one, so the list still has both entries; the
  // empty chain below behaves alike.
  EXPECT_EQ(c.countries()[1].iso(), "");
  ASSERT_EQ(c.chains().size(), 2u);
  EXPECT_EQ(c.chains()[0], Vpn2Chain("DE", "US"));
  EXPECT_EQ(c.chains()[1], Vpn2Chain("", ""));
  EXPECT_FALSE(c.error());

  const auto empty = Vpn2Catalog::fromJsonString(R"({"countries":[{"iso":"fr"}]})");
  EXPECT_EQ(empty.version(), 0);
  EXPECT_TRUE(empty.chains().empty());
  // A catalog that holds nothing but an error still decodes, and the error is data for the caller,
  // not an exception.
  EXPECT_EQ(Vpn2Catalog::fromJsonString(R"({"error":"no catalog"})").error(), "no catalog");
}

// One bad entry rejects the whole catalog instead of being skipped. Text that is no JSON must
// raise the same exception type, an empty object does not pass for an empty list, and the text "7"
// is not converted to a number.
TEST(Vpn2CatalogTest, MalformedCatalogsFailWhole) {
  for (const char* bad :
       {"[]", "nope", R"({"countries":["DE"]})", R"({"countries":{}})", R"({"chains":[5]})",
        R"({"error":3})", R"({"version":"7"})", R"({"countries":[{"iso":5}]})"}) {
    EXPECT_THROW(Vpn2Catalog::fromJsonString(bad), Vpn2FormatError) << bad;
  }
}

}  // namespace
}  // namespace kelbo::tunnel_client
