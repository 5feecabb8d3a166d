// Sessions from establishment to teardown: stops at either side of the 60 s confirmation, the
// run loop's minute work, the TLS link's reconnects, and the races of a stop with the connect.
#include <gtest/gtest.h>

#include "kelbo-engine/core/watch_test_support.h"

namespace kelbo::core::testing {
namespace {

using std::chrono::seconds;

// A TLS link whose breaks and reconnect answers the test decides.
class FakeLink : public ladder::Link {
 public:
  void Close() override { closed = true; }
  ladder::Signal Done() const override {
    std::lock_guard lk(mu_);
    return done_;
  }
  std::optional<base::Error> Err() const override { return base::Error("connection reset"); }
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }
  base::Status Reconnect(const base::Context&) override {
    const int n = ++reconnects;
    if (on_reconnect) {
      if (auto st = on_reconnect(n); !st) return st;
    }
    std::lock_guard lk(mu_);
    done_ = ladder::Signal();
    return {};
  }
  void UpdateConfig(ladder::BridgeConfig cfg) override {
    std::lock_guard lk(mu_);
    configs.push_back(cfg);
  }
  void AllowLocalPort(uint16_t) override {}
  void DisallowLocalPort(uint16_t) override {}
  std::string Stats() const override { return ""; }

  void Break() {
    std::lock_guard lk(mu_);
    done_.Close();
  }

  std::function<base::Status(int)> on_reconnect;  // set before the link is used
  std::atomic<int> reconnects{0};
  std::atomic<bool> closed{false};
  std::vector<ladder::BridgeConfig> configs;

 private:
  mutable std::mutex mu_;
  ladder::Signal done_;
};

class SessionLife : public SessionFixture {
 protected:
  void Reset() {
    if (engine_) {
      engine_->Disconnect("case-end");
      engine_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    tunnel_ = std::make_shared<FakeTunnel>();
    {
      std::lock_guard lk(log_mu_);
      phases_.clear();
      log_.clear();
    }
  }
  // The kinds (and for lifecycle lines the events) of the buffered telemetry, in order.
  std::vector<std::string> LineKinds() {
    std::vector<std::string> out;
    auto text = base::ReadFile(dir_ / "telemetry.jsonl");
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) {
      auto j = base::ParseOrderedJson(l);
      if (!j) continue;
      std::string k = (*j)["kind"];
      if (k == "lifecycle") k += ":" + (*j)["event"].get<std::string>();
      if (k == "attempt") k += ":" + (*j)["outcome"].get<std::string>();
      if (k == "attempt" || k.starts_with("attempt:") || k.starts_with("lifecycle:"))
        out.push_back(k);
    }
    return out;
  }
};

// A stop 30 s after establishment closes the open attempt as cancelled before the stop line;
// at 65 s the attempt was already confirmed and no second line is written.
TEST_F(SessionLife, DisconnectBeforeAndAfterTheAttemptIsConfirmed) {
  struct Case {
    int after;
    std::string outcome;
  } cases[] = {{30, "C_CANCELLED"}, {65, "OK"}};
  for (const auto& c : cases) {
    Reset();
    auto e = Start();
    ASSERT_TRUE(
        e->Connect(base::Context::Background(), Request{"DE", "", false, false, "", false}));
    clock_.Advance(seconds(c.after));
    // What the first tick at or after the time does.
    EngineInternals::running(*e)->confirmAlive();
    e->Disconnect("user");
    auto attempts = Lines("attempt");
    ASSERT_EQ(attempts.size(), 1u) << c.after;
    EXPECT_EQ(attempts[0]["outcome"], c.outcome);
    if (c.outcome == "OK") {
      EXPECT_EQ(attempts[0]["alive_60s"], true);
      EXPECT_FALSE(attempts[0].contains("stage") && !attempts[0]["stage"].is_null());
    } else {
      EXPECT_EQ(attempts[0]["stage"], "handshake");
      EXPECT_EQ(attempts[0]["error_text"], "user");
      EXPECT_EQ(attempts[0]["alive_60s"], false);
    }
    auto kinds = LineKinds();
    auto at = std::find(kinds.begin(), kinds.end(), "attempt:" + c.outcome);
    auto stop = std::find(kinds.begin(), kinds.end(), "lifecycle:tunnel-stop");
    ASSERT_NE(at, kinds.end());
    ASSERT_NE(stop, kinds.end());
    EXPECT_LT(at, stop);
    EXPECT_EQ(Phases().back(), "idle");
    EXPECT_EQ(e->HolderState()->phase, "idle");
  }
}

// The run loop writes the memory line at its start and at minutes 5 and 10, and starts the
// five-minute work (upload, catalog check) at those minutes only.
TEST_F(SessionLife, RunLoopMemoryLinesEveryFifthMinute) {
  tunnel_->Set(clock_.Now(), 1000, 1000);
  auto s = Open();
  SessionInternals::minuteEvery(*s) = std::chrono::milliseconds(60);
  SessionInternals::tickEvery(*s) = std::chrono::hours(1);
  std::thread loop([&] { s->run(); });
  ASSERT_TRUE(Eventually([&] { return CountLogged("tick: uptime=") >= 11; }));
  s->requestStop("test-end");
  loop.join();
  Settle();
  EXPECT_EQ(CountLogged("tick: uptime="), 11);
  EXPECT_EQ(Lines("mem").size(), 3u);
  EXPECT_EQ(CountLogged("catalog check (periodic): de-1 unchanged in v1"), 2);
  EXPECT_TRUE(
      Logged("tick: uptime=0s rx=1000 tx=1000 handshake_age=0s footprint=0MB available=0MB"));
}

// A broken TLS link is reconnected on the loop's task. The wall-clock time this takes (two
// slow tries) is no sleep of the machine: the next tick finds no late tick and starts no wake.
// A refreshed grant that moved the tunnel address hands the tunnel to a hard recovery.
TEST_F(SessionLife, SlowTlsReconnectIsNoSleepAndAMovedAddressForcesHard) {
  tunnel_->Set(clock_.Now(), 1000, 1000);
  auto s = Open();
  auto link = std::make_shared<FakeLink>();
  link->on_reconnect = [&](int n) -> base::Status {
    clock_.Advance(seconds(15));  // each try waits on its own time-outs
    if (n == 1) return base::Fail(ladder::MakeStageError("upgrade", "HTTP 401"));
    return {};
  };
  SessionInternals::useLink(*s, link, "tls");
  api_->grant.tunnel_ip = "100.64.0.9";
  api_->grant.tls = hub::AccessTLS{"token-2", Unix(clock_.Now()) + 3600};
  SessionInternals::tickEvery(*s) = std::chrono::milliseconds(20);
  std::thread loop([&] { s->run(); });
  ASSERT_TRUE(Eventually([&] { return WatchOf(*s).lastTick.time_since_epoch().count() != 0; }));
  const int base = clock_.SleepCalls();
  link->Break();
  ASSERT_TRUE(WaitSleeping(base, 1));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitSleeping(base, 2));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(Eventually([&] { return Logged("tls link to de-1 reopened on try 2"); }));
  const auto reopened = clock_.Now();
  ASSERT_TRUE(Eventually([&] { return WatchOf(*s).lastTick == reopened; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more ticks
  s->requestStop("test-end");
  loop.join();
  Settle();
  EXPECT_FALSE(Logged("T4R-174: watchdog: tick gap=")) << "a slow reconnect is no sleep";
  EXPECT_FALSE(Logged("T4R-174: wake ("));
  EXPECT_EQ(WatchOf(*s).forceHard, "tunnel address changed by a new grant");
  EXPECT_EQ(s->grant().tunnel_ip, "100.64.0.9");
  std::vector<std::string> results;
  for (const auto& l : Lines("log")) {
    if (l["name"] == "wg_tls_reconnect") results.push_back(l["params"]["result"]);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"upgrade", "ok"}));
}

// A hard recovery under a grant whose tunnel address moved opens the interface again with the
// new address instead of moving the old device's peer.
TEST_F(SessionLife, HardRecoveryReopensTheInterfaceForAMovedAddress) {
  tunnel_->Set(clock_.Now(), 1000, 1000);
  auto s = Open();
  auto g = s->grant();
  g.tunnel_ip = "100.64.0.9";
  s->setGrant(g);
  s->forceHard("test");
  TickAt(*s, clock_.Now() + seconds(5));
  EXPECT_TRUE(
      Logged("T4R-174: the grant moved the tunnel address 100.64.0.2 → 100.64.0.9 → re-opening the "
             "interface"));
  EXPECT_TRUE(Logged("watchdog: recovered on de-1:51820 [wg]"));
  EXPECT_EQ(tunnel_->closes, 1);
  EXPECT_EQ(opened_, 1);
  {
    std::lock_guard lk(log_mu_);
    EXPECT_EQ(tun_settings_.Address, "100.64.0.9");
  }
  EXPECT_EQ(tunnel_->replaces, 0) << "the new device starts on the node, no peer move";
  EXPECT_EQ(SessionInternals::tunAddress(*s), "100.64.0.9");
  auto phases = Phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "starting"), 0);
  EXPECT_EQ(engine_->State().phase, "connected");
}

// --- the faults of the stop and publication races ---

// A second connect while a session runs is refused before it touches anything: the request
// file, the parked attempt, the marker and the state stay as they were.
TEST_F(SessionLife, SecondConnectTouchesNothing) {
  auto e = Start();
  ASSERT_TRUE(e->Connect(base::Context::Background(), Request{"DE", "", false, false, "", false}));
  const auto request = *base::ReadFile(dir_ / "connect-request.json");
  const auto marker = *base::ReadFile(dir_ / "session.json");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "open-attempt.json", R"({"attempt_id":"old"})"));
  const auto before = e->State();
  const auto lines = Lines("attempt").size();
  auto second = e->Connect(base::Context::Background(), Request{"NL", "", true, false, "", false});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "core: a session is already running");
  EXPECT_TRUE(IsSessionRunning(second.error()));
  EXPECT_EQ(*base::ReadFile(dir_ / "connect-request.json"), request);
  EXPECT_EQ(e->LastRequest()->country, "DE");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "open-attempt.json"));
  EXPECT_EQ(*base::ReadFile(dir_ / "session.json"), marker);
  EXPECT_EQ(Lines("attempt").size(), lines);
  EXPECT_EQ(e->State(), before);
}

// Near-simultaneous changes: the file and every listener end on the state that is current.
TEST_F(SessionLife, StateFileAndListenersEndOnTheLatestState) {
  auto e = Start();
  std::mutex mu;
  std::string heard;
  e->OnState([&](const Vpn2State& s) {
    std::lock_guard lk(mu);
    heard = s.node_id;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EngineInternals::setState(*e, [&](Vpn2State& s) {
          s.node_id = "n-" + std::to_string(t) + "-" + std::to_string(i);
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto now = e->State();
  EXPECT_EQ(e->HolderState()->node_id, now.node_id);
  std::lock_guard lk(mu);
  EXPECT_EQ(heard, now.node_id);
  // No temporary file is left behind by a writer that lost a race.
  for (const auto& f : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << f.path();
  }
}

// A disconnect during a running connect ends idle and "connected" is never heard, whether it
// lands while the interface is being made or while the usefulness probe runs. A device made
// after the teardown ran is closed too.
TEST_F(SessionLife, DisconnectDuringTheBringUpEndsIdle) {
  struct Case {
    std::string when;
  } cases[] = {{"open-tun"}, {"probe"}};
  for (const auto& c : cases) {
    Reset();
    auto stop = [this] {
      std::thread t([this] { engine_->Disconnect("user"); });
      t.join();
    };
    if (c.when == "open-tun") on_open_tun_ = stop;
    if (c.when == "probe") tunnel_->on_probe = stop;
    auto e = Start();
    auto st = e->Connect(base::Context::Background(), Request{"DE", "", false, false, "", false});
    on_open_tun_ = nullptr;
    ASSERT_FALSE(st) << c.when;
    EXPECT_EQ(AsFailure(st.error())->outcome, "C_CANCELLED");
    auto phases = Phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "connected"), 0) << c.when;
    EXPECT_EQ(phases.back(), "idle") << c.when;
    EXPECT_EQ(e->HolderState()->phase, "idle");
    EXPECT_EQ(tunnel_->closes, 1) << c.when << ": the device is closed once";
    EXPECT_FALSE(EngineInternals::running(*e));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "session.json"));
    auto attempts = Lines("attempt");
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0]["outcome"], "C_CANCELLED");
  }
}

}  // namespace
}  // namespace kelbo::core::testing
