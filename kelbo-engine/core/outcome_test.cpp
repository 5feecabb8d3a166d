// The failure a lost climb ends with, for each way a climb can end without winning: the
// pipeline and the recovery both close their attempts with it.
#include <gtest/gtest.h>

#include "kelbo-engine/core/outcome.h"

namespace kelbo::core {
namespace {

// Table test: each case builds a ClimbResult, and the loop compares all four fields of the Failure
// made from it.
TEST(FailureOf, EachWayAClimbCanLose) {
  // Starts from a default ClimbResult and lets the case set only the fields it is about, so the
  // others are known to be empty or false.
  auto result = [](auto tweak) {
    ClimbResult r;
    tweak(r);
    return r;
  };
  struct Case {
    const char* name;
    ClimbResult r;
    Failure want;
  } cases[] = {
      {"cancelled, after a round that got no handshake",
       result([](ClimbResult& r) {
         // Both fields are set on purpose: the expected C_CANCELLED shows that a cancel takes
         // precedence over the handshake failure of an earlier round.
         r.cancelled = true;
         r.lastFailure = "handshake";
       }),
       {"C_CANCELLED", "handshake", "", "user"}},
      {"the interface could not be opened",
       result([](ClimbResult& r) { r.startError = base::Error("no tun"); }),
       {"C_EXTENSION_START_FAILED", "start", "TUN", "no tun"}},
      {"the resolver inside did not answer",
       result([](ClimbResult& r) { r.lastFailure = "dns_failed"; }),
       {"K_DNS_INSIDE_TUNNEL_FAILED", "dns", "", "the tunnel is up, its resolver does not answer"}},
      {"a knock answered, no handshake followed",
       result([](ClimbResult& r) { r.lastFailure = "handshake"; }),
       {"N_HANDSHAKE_TIMEOUT", "handshake", "",
        "the point answered a knock, the tunnel got no handshake on it"}},
      {"a handshake, nothing through it",
       result([](ClimbResult& r) { r.lastFailure = "no_data"; }),
       {"K_NO_DATA_AFTER_HANDSHAKE", "handshake", "",
        "handshake done, no answer through the tunnel"}},
      {"nothing answered",
       result([](ClimbResult&) {}),
       {"N_ALL_UDP_EXHAUSTED", "handshake", "", "no entry point answered by ready_deadline"}},
      {"nothing answered, with the ladder's detail",
       result([](ClimbResult& r) { r.lastDetail = "catalog node keys unusable"; }),
       {"N_ALL_UDP_EXHAUSTED", "handshake", "", "catalog node keys unusable"}},
  };
  for (const auto& c : cases) {
    // The stop reason "user" goes to all cases, but only the cancelled one may show it as its
    // text; the others would reveal a reason that leaked in.
    const Failure f = FailureOf(c.r, "user");
    // EXPECT rather than ASSERT, with the case's name attached, so one wrong field does not hide
    // the others or the cases after it.
    EXPECT_EQ(f.outcome, c.want.outcome) << c.name;
    EXPECT_EQ(f.stage, c.want.stage) << c.name;
    EXPECT_EQ(f.code, c.want.code) << c.name;
    EXPECT_EQ(f.text, c.want.text) << c.name;
  }
}

}  // namespace
}  // namespace kelbo::core
