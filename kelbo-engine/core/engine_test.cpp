/*
 * Drives the engine through Connect, Disconnect and the platform events, with the service, tunnel
 * and clock that EngineFixture supplies, and checks what comes out: returned errors, published
 * state, telemetry lines, log lines and files in dir_. Files and fake answers are put in place
 * before Start, because the engine and its first Connect act on what they find. Where work goes on
 * in another thread, the test polls the state before it asserts. Table tests undo the effects of
 * one row before the next, so a new row must not rely on its neighbours.
 */
#include "kelbo-engine/core/engine.h"

#include <gtest/gtest.h>

#include "kelbo-engine/core/engine_test_support.h"

namespace kelbo::core::testing {
namespace {

// The first row breaks two things and expects the message about required fields, which fixes the
// order: those are checked before the secret store. The trust root row encodes 31 bytes, one short
// of an Ed25519 public key, and the error quotes only the first ten characters of the text.
TEST_F(EngineFixture, NewRefusesIncompleteConfigurations) {
  struct Case {
    std::function<void(Config&)> spoil;
    std::string want;
  } cases[] = {
      {[](Config& c) {
         c.APIBase.clear();
         c.Secrets.reset();
       },
       "core: StateDir, NetworkID and APIBase are required"},
      {[](Config& c) { c.Secrets.reset(); }, "core: no secret store"},
      {[](Config& c) { c.TrustRoots = {base::Base64Encode(base::Bytes(31, 1))}; },
       "core: trust root \"AQEBAQEBAQ…\" is not an Ed25519 key"},
      {[](Config& c) { c.TrustRoots.clear(); }, "core: no trust roots"},
  };
  for (auto& c : cases) {
    // A fresh configuration for each row, so one row's damage does not carry into the next.
    Config cfg = MakeConfig();
    c.spoil(cfg);
    auto e = Engine::New(cfg);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.want);
  }
}

// The state left by an earlier run is offered through HolderState only. State starts again at idle
// with updated_at 0, so the file's "connected" and 5 must not show up there.
TEST_F(EngineFixture, StartsIdleAndKeepsThePreviousRunsHolderState) {
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_ / "state.json", R"({"phase":"connected","updated_at":5})"));
  auto e = Start();
  EXPECT_EQ(base::Dump(e->State().ToJson()), R"({"phase":"idle","updated_at":0})");
  ASSERT_TRUE(e->HolderState());
  EXPECT_EQ(e->HolderState()->phase, "connected");
  EXPECT_TRUE(Logged("engine: no cached catalog"));
  EXPECT_TRUE(
      Logged("engine: ready platform=linux app=1.0.0 os=linux/6.1 build=test network=net "
             "tenant_key=false"));
}

// HTTP errors are split by status: 401 is an authentication failure, 402 a denial, and 500 the
// general HTTP outcome, whose text gains the status number. The skew row has -400,900 ms and
// expects "-400s", so the fraction is dropped and not rounded up to 401.
TEST(Classify, EveryErrorKindHasItsOutcome) {
  struct Case {
    base::Error err;
    Engine::Classified want;
  } cases[] = {
      {hub::ClockSkewError{std::chrono::milliseconds(-400'900)}.ToError(),
       {"C_CLOCK_SKEW", "C_CLOCK_SKEW", "device clock is off by -400s"}},
      {hub::TransportError{base::Error("refused")}.ToError(),
       {"A_API_UNREACHABLE", "", "API unreachable by every base URL and address"}},
      {hub::APIError{401, "A_AUTH", "bad sig"}.ToError(), {"A_AUTH_FAILED", "A_AUTH", "bad sig"}},
      {hub::APIError{402, "PAY", "no plan"}.ToError(), {"A_ACCESS_DENIED", "PAY", "no plan"}},
      {hub::APIError{500, "HTTP_500", "boom"}.ToError(),
       {"A_HTTP_ERROR", "HTTP_500", "HTTP 500 boom"}},
      {contract::CatalogError{"rollback", "v3 < v4"}.ToError(),
       {"A_CATALOG_INVALID", "CATALOG_rollback", "v3 < v4"}},
      {base::Error(hub::kErrNoTenantKey),
       {"C_CONFIG_INVALID", "NO_TENANT_KEY", "this build carries no tenant key"}},
      {base::Error::With(catalog::NoNode{}, "catalog: no node in this country"),
       {"C_CONFIG_INVALID", "NO_NODE", "the catalog has no node for this country"}},
      {base::Error::With(catalog::NoChain{}, "catalog: no chain between these countries"),
       {"C_CONFIG_INVALID", "NO_CHAIN", "the catalog allows no chain between these countries"}},
      {base::Error("something else"), {"X_UNKNOWN", "", "something else"}},
  };
  for (const auto& c : cases) {
    // Each error is wrapped first, so classify has to find the typed cause under added context and
    // not only at the top.
    auto got = Engine::classify(c.err.Wrap("wrapped"));
    EXPECT_EQ(got.outcome, c.want.outcome) << c.err.message();
    EXPECT_EQ(got.code, c.want.code) << c.err.message();
    // The text of an unknown error is left out of the comparison, since the row holds the message
    // as it was before wrapping.
    if (c.want.outcome != "X_UNKNOWN") {
      EXPECT_EQ(got.text, c.want.text) << c.err.message();
    }
  }
}

TEST_F(EngineFixture, OfflineRuleAndAttemptsClosedOnce) {
  auto e = Start();
  // Reports the platform as offline, the condition under which the rule may replace an outcome.
  e->NetworkChanged("eth0/192.0.2.1", "wired", false);
  struct Case {
    std::string outcome;
    std::vector<telemetry::Trace> trace;
    std::string want;
  } cases[] = {
      {"A_API_UNREACHABLE", {}, "C_DEVICE_OFFLINE"},
      {"N_ALL_UDP_EXHAUSTED", {}, "C_DEVICE_OFFLINE"},
      {"N_ALL_UDP_EXHAUSTED",
       {{"n", 1, "wg", "", "timeout"}, {"n", 2, "wg", "", "error"}},
       "C_DEVICE_OFFLINE"},
      {"N_ALL_UDP_EXHAUSTED", {{"n", 1, "wg", "", "no_data"}}, "N_ALL_UDP_EXHAUSTED"},
      {"N_ALL_UDP_EXHAUSTED", {{"n", 1, "wg", "", "ok"}}, "N_ALL_UDP_EXHAUSTED"},
      {"N_HANDSHAKE_TIMEOUT", {}, "N_HANDSHAKE_TIMEOUT"},
  };
  // An outcome becomes C_DEVICE_OFFLINE only when nothing answered: an empty trace, or one with
  // just "timeout" and "error". A single "no_data" or "ok" keeps N_ALL_UDP_EXHAUSTED, and
  // N_HANDSHAKE_TIMEOUT stays as it is even with an empty trace.
  for (const auto& c : cases) {
    auto f =
        EngineInternals::applyOfflineRule(*e, Failure{c.outcome, "handshake", "", "why"}, c.trace);
    EXPECT_EQ(f.outcome, c.want) << c.outcome;
    if (c.want == "C_DEVICE_OFFLINE") {
      EXPECT_EQ(f.text, "the platform reports no network and nothing answered: why");
    }
  }
  auto a = EngineInternals::newAttempt(*e, "wired", true);
  EXPECT_EQ(a->ID().size(), 32u);
  EngineInternals::finish(*e, a, "X_UNKNOWN", "start", "", "one");
  // The first finish wins: the second adds no line and does not replace the text "one".
  EngineInternals::finish(*e, a, "X_UNKNOWN", "start", "", "two");
  auto lines = Lines("attempt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error_text"], "one");
  // Null, not false, because this attempt never had a tunnel whose survival could be judged. A
  // connected session stopped early reports false instead.
  EXPECT_EQ(lines[0]["alive_60s"], nullptr);

  // An open-attempt file that cannot be parsed is deleted without producing an attempt line, so
  // the count below stays at one.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "open-attempt.json", "not json"));
  EngineInternals::sweepOpenAttempt(*e);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "open-attempt.json"));
  EXPECT_EQ(Lines("attempt").size(), 1u);
}

// A service that answers "not modified" with nothing valid cached gets one more request without
// an ETag, then the refresh fails instead of asking for ever.
class NotModifiedApi : public FakeApi {
 public:
  // Ignores the ETag argument, so the retry without one gets the same answer and the engine has to
  // give up by itself.
  base::Result<BootstrapAnswer> Bootstrap(const base::Context&, const std::string&) override {
    ++bootstraps;
    return BootstrapAnswer{true, "", "\"x\""};
  }
};

TEST_F(EngineFixture, NotModifiedWithNothingCachedIsRetriedOnceThenAnError) {
  auto api = std::make_shared<NotModifiedApi>();
  api_ = api;
  auto e = Start();
  auto cat = e->RefreshCatalog(base::Context::Background(), false);
  ASSERT_FALSE(cat);
  // Exactly two requests: the first and its single retry.
  EXPECT_EQ(api->bootstraps, 2);
  EXPECT_EQ(cat.error().message(),
            "core: the service answered \"not modified\" without a catalog to keep");
}

// A marker with values of the wrong type or at the ends of the range, as a corrupt file may
// hold, is reported like any other lost session; a mistyped boolean used to throw out of Connect.
TEST_F(EngineFixture, LostSessionMarkerOfTheWrongShapeIsReported) {
  // The marker has to exist before Connect, which reports the lost session. Its last_seen_at is
  // the smallest int64, so subtracting it from the current time would overflow.
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_ / "session.json",
      R"({"session_id":"s-old","include_all_networks":"yes","last_seen_at":-9223372036854775808,)"
      R"("uptime_sec":"long","attempt":{"attempt_id":7}})"));
  auto e = Start();
  ASSERT_TRUE(e->Connect(base::Context::Background(), Request{"DE", "", false, false, "", false}));
  auto lost = Lines("lifecycle");
  // Searches by event name, so other lifecycle lines may come before the one wanted.
  auto it = std::find_if(lost.begin(), lost.end(),
                         [](const auto& l) { return l["event"] == "session-lost"; });
  ASSERT_NE(it, lost.end());
  EXPECT_EQ((*it)["session_id"], "s-old");
  EXPECT_EQ((*it)["include_all_networks"], false);
  // The age is held at the largest int64, 9223372036854775807, instead of wrapping. The uptime
  // "long" is not a number and counts as 0, while the valid session_id is still used.
  EXPECT_TRUE(
      Logged("T4R-174: previous session s-old ended without a stop (last seen "
             "9223372036854775807s ago, uptime 0s)"));
  e->Disconnect("");
}

TEST_F(EngineFixture, ConnectWalksEveryPhaseAndASecondConnectIsRefused) {
  auto e = Start();
  ASSERT_TRUE(e->Connect(base::Context::Background(), Request{"DE", "", false, false, "", false}));
  // Adopting the path republishes "verifying" with the node's fields; the phases themselves
  // follow one another in this order.
  auto phases = Phases();
  // Only adjacent repeats are removed, so a phase that came back later would still fail the
  // comparison.
  phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
  EXPECT_THAT(phases, ::testing::ElementsAre("catalog", "access", "knocking", "starting",
                                             "verifying", "connected"));
  auto s = e->State();
  EXPECT_EQ(s.phase, "connected");
  EXPECT_EQ(s.country, "DE");
  EXPECT_EQ(s.path, "wg");
  EXPECT_EQ(s.port, 51820);
  EXPECT_NE(s.connected_at, 0);
  EXPECT_EQ(tun_settings_.Address, "100.64.0.2");
  EXPECT_EQ(tun_settings_.MTU, 1280);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "session.json"));
  // The request left started_by empty; the engine fills in "app".
  EXPECT_EQ(e->LastRequest()->started_by, "app");
  EXPECT_TRUE(Logged("════ CONNECTED via wg on de-"));

  // A second connect changes nothing of the running session.
  auto marker = *base::ReadFile(dir_ / "session.json");
  auto before = e->State();
  auto second =
      e->Connect(base::Context::Background(), Request{"NL", "", true, false, "app", false});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "core: a session is already running");
  // Callers can tell this refusal from a failed bring-up by its type, without comparing message
  // text.
  EXPECT_TRUE(IsSessionRunning(second.error()));
  EXPECT_EQ(e->State(), before);
  EXPECT_EQ(*base::ReadFile(dir_ / "session.json"), marker);
  EXPECT_EQ(e->LastRequest()->country, "DE") << "the refused request replaced the running one's";

  e->Disconnect("");
  EXPECT_EQ(e->State().phase, "idle");
  EXPECT_EQ(tunnel_->closes, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "session.json"));
  // One line in all: the refused connect opened no attempt of its own. The empty reason given to
  // Disconnect is recorded as "user".
  auto attempts = Lines("attempt");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["outcome"], "C_CANCELLED");
  EXPECT_EQ(attempts[0]["error_text"], "user");
  EXPECT_EQ(attempts[0]["alive_60s"], false);
}

TEST_F(EngineFixture, FailuresOfTheBringUpHaveTheirOutcomes) {
  struct Case {
    std::function<void(EngineFixture&)> arrange;
    std::string outcome, stage;
  } cases[] = {
      {[](EngineFixture& f) { f.tunnel_->handshakes = false; }, "N_HANDSHAKE_TIMEOUT", "handshake"},
      {[](EngineFixture& f) { f.tunnel_->probe = ProbeResult::kNothing; },
       "K_NO_DATA_AFTER_HANDSHAKE", "handshake"},
      {[](EngineFixture& f) { f.tunnel_->probe = ProbeResult::kNoDns; },
       "K_DNS_INSIDE_TUNNEL_FAILED", "dns"},
      {[](EngineFixture& f) { f.answering_.clear(); }, "N_ALL_UDP_EXHAUSTED", "handshake"},
      {[](EngineFixture& f) { f.open_tun_fails_ = true; }, "C_EXTENSION_START_FAILED", "start"},
      {[](EngineFixture& f) {
         f.api_->access_error = hub::APIError{403, "DENIED", "no"}.ToError();
       },
       "A_ACCESS_DENIED", "access"},
      {[](EngineFixture& f) { f.api_->bootstrap_down = true; }, "A_API_UNREACHABLE", "catalog"},
      {[](EngineFixture& f) {
         // Neither key can be used, so the country has nodes but none that can be tried.
         f.SetCatalog(
             2, {NodeJson("de-1", "de", {51820}, "short"), NodeJson("de-2", "de", {51820}, "!!")});
       },
       "N_ALL_UDP_EXHAUSTED", "handshake"},
  };
  for (auto& c : cases) {
    // Rows change the tunnel's flags, so each starts with a new one. The resets here do not cover
    // the catalog, which is why the row that replaces it stands last.
    tunnel_ = std::make_shared<FakeTunnel>();
    answering_ = {"192.0.2.10:51820"};
    open_tun_fails_ = false;
    api_->access_error.reset();
    api_->bootstrap_down = false;
    api_->grant.ready_deadline = Unix(clock_.Now()) - 1;  // one round, then one after a refresh
    {
      std::error_code ec;
      // Clears what the previous engine saved. A leftover grant.json, for example, could replace
      // the service's answer when it is unreachable and change the outcome.
      std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::create_directories(dir_);
    // Runs after the resets, which would otherwise undo it, and before Start.
    c.arrange(*this);
    auto e = Start();
    auto st =
        e->Connect(base::Context::Background(), Request{"DE", "", false, false, "app", false});
    ASSERT_FALSE(st) << c.outcome;
    auto f = AsFailure(st.error());
    ASSERT_TRUE(f) << st.error().message();
    EXPECT_EQ(f->outcome, c.outcome);
    EXPECT_EQ(f->stage, c.stage);
    EXPECT_EQ(e->State().phase, "failed");
    EXPECT_EQ(e->State().failure->outcome, c.outcome);
    // Two rows end with the same outcome and stage; this text marks the one with unusable keys,
    // where the skipped node must also be logged.
    if (f->text == "catalog node keys unusable") {
      EXPECT_TRUE(
          Logged("T4R-174: node de-1 has an unusable public_key in the catalog → skipping it"));
    }
    // A failed bring-up removes its marker, so the next connect does not report it as a lost
    // session.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "session.json"));
    EXPECT_FALSE(EngineInternals::running(*e));
    engine_.reset();
  }
}

// Fixes the boundary at 600 seconds: 600 left is enough, 599 is not. The last row has an hour left
// and still fails, because a 403 is an answer from the service and the cached grant only helps
// when there is none.
TEST_F(EngineFixture, CachedGrantNeedsTenMinutesLeftAndIsNeverUsedAfterARefusal) {
  struct Case {
    int64_t left;
    std::optional<base::Error> error;
    std::string want;  // empty: connected
  } cases[] = {
      {600, hub::TransportError{base::Error("down")}.ToError(), ""},
      {599, hub::TransportError{base::Error("down")}.ToError(), "A_API_UNREACHABLE"},
      {3600, hub::APIError{403, "DENIED", "no"}.ToError(), "A_ACCESS_DENIED"},
  };
  for (auto& c : cases) {
    {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::create_directories(dir_);
    hub::Access cached = api_->grant;
    cached.expires_at = Unix(clock_.Now()) + c.left;
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "grant.json", base::Dump(cached.ToJson())));
    api_->access_error = c.error;
    auto e = Start();
    auto st =
        e->Connect(base::Context::Background(), Request{"DE", "", false, false, "app", false});
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      // The grant has ten minutes left, shown as "0h" because the log counts whole hours.
      EXPECT_TRUE(
          Logged("T4R-174: access unreachable (hub: unreachable: down) → using the cached grant "
                 "(expires in 0h)"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(AsFailure(st.error())->outcome, c.want);
    }
    e->Disconnect("user");
    engine_.reset();
  }
}

TEST_F(EngineFixture, DisconnectDuringAConnectEndsIdle) {
  // A deadline an hour ahead keeps the climb going, so only Disconnect can end it during the test.
  api_->grant.ready_deadline = Unix(clock_.Now()) + 3600;
  answering_.clear();  // the climb goes round and round
  auto e = Start();
  std::optional<base::Status> result;
  // Connect blocks until the session is up or has failed, so it needs its own thread for
  // Disconnect to interrupt it.
  std::thread t([&] {
    result = e->Connect(base::Context::Background(), Request{"DE", "", false, false, "app", false});
  });
  while (e->State().phase != "knocking") std::this_thread::sleep_for(5ms);
  e->Disconnect("user");
  // The thread writes result, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(AsFailure(result->error())->outcome, "C_CANCELLED");
  // A cancelled connect returns an error to its caller but publishes idle, not failed.
  EXPECT_EQ(e->State().phase, "idle");
  EXPECT_EQ(e->HolderState()->phase, "idle");
  auto attempts = Lines("attempt");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["outcome"], "C_CANCELLED");
  EXPECT_EQ(attempts[0]["stage"], "handshake");
}

TEST_F(EngineFixture, TunnelLostEndsAnEstablishedSessionAsFailed) {
  auto e = Start();
  // With no session to end this must do nothing; the connect that follows still succeeds.
  e->TunnelLost("before any session");
  ASSERT_TRUE(
      e->Connect(base::Context::Background(), Request{"DE", "", false, false, "app", false}));
  e->TunnelLost("link deleted");
  // The session ends on another thread after TunnelLost returns, so the test waits up to 500 × 5
  // ms, or 2.5 seconds.
  for (int i = 0; i < 500 && e->State().phase != "failed"; ++i) std::this_thread::sleep_for(5ms);
  auto s = e->State();
  ASSERT_EQ(s.phase, "failed");
  EXPECT_EQ(s.failure->outcome, "S_EXTENSION_KILLED");
  EXPECT_EQ(s.failure->stage, "start");
  EXPECT_EQ(s.failure->text, "tunnel interface lost: link deleted");
  // The failed phase can be visible before the session is cleared, so wait for that too before
  // reading the attempt lines.
  for (int i = 0; i < 500 && EngineInternals::running(*e); ++i) std::this_thread::sleep_for(5ms);
  auto attempts = Lines("attempt");
  ASSERT_EQ(attempts.size(), 1u);
  // State and telemetry differ on purpose: the state names the cause, while the attempt records
  // that the tunnel lasted less than 60 seconds and keeps the cause in its text.
  EXPECT_EQ(attempts[0]["outcome"], "S_DIED_WITHIN_60S");
  EXPECT_EQ(attempts[0]["error_text"],
            "tunnel stopped before 60 s: dead: interface lost: link deleted");
}

}  // namespace
}  // namespace kelbo::core::testing
