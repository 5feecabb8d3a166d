/*
 * Drives a real host against a fake engine, a recording command runner, a fake clock and a
 * throwaway directory tree, so that start-up, connects, the kill switch, the clock watch and
 * shutdown can be checked through their effects. The fixture builds the host and, from the engine
 * factory, keeps the dependencies and a raw pointer to the fake. A fake connect blocks, so a test
 * that needs one running starts it on a second thread, waits for its flag, acts from the test
 * thread, then disconnects and joins.
 */
#include "kelbo-engine/cmd/kelbosvc/host.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/cmd/kelbosvc/net_test_support.h"

namespace kelbo::svc {
namespace {

using namespace std::chrono_literals;

// An engine whose connect blocks until its context ends or it is told to finish.
class FakeEngine : public EngineApi {
 public:
  core::Vpn2State State() override { return {}; }
  void OnState(std::function<void(const core::Vpn2State&)> l) override { listener = std::move(l); }
  base::Status Connect(const base::Context& ctx, const core::Request&) override {
    // The exchange tests and claims the slot in one step. A second caller gets the refusal and
    // leaves the flag set, because it still belongs to the connect that is blocking.
    if (running.exchange(true)) return base::Fail(refusal);
    ++connects;
    while (!ctx.Done() && !finish) std::this_thread::sleep_for(1ms);
    running = false;
    if (ctx.Done()) return base::Fail("cancelled");
    return {};
  }
  void Disconnect(const std::string& reason) override { disconnects.push_back(reason); }
  void Wake() override { ++wakes; }
  void NetworkChanged(const std::string& key, const std::string&, bool) override { net_key = key; }
  void TunnelLost(const std::string&) override {}
  base::Status RefreshCatalog(const base::Context&, bool) override { return {}; }
  std::optional<base::Json> CatalogSummary() override { return std::nullopt; }
  void Release(const base::Context&) override {}
  base::Result<int> FlushTelemetry(const base::Context&) override {
    ++flushes;
    return 3;
  }
  void Note(const std::string&, const std::map<std::string, std::string>&) override {}
  void AppAttempt(const std::string&, const std::string&, const std::string&, const std::string&,
                  bool) override {}
  std::optional<core::Vpn2State> HolderState() override { return std::nullopt; }
  std::optional<core::Request> LastRequest() override { return std::nullopt; }

  // Public so that a test can copy it and publish a state after the engine itself is gone.
  std::function<void(const core::Vpn2State&)> listener;
  base::Error refusal = core::SessionRunningError();  // what a connect gets while one runs
  // Atomic because Connect runs on a test's second thread while the test thread polls.
  std::atomic<bool> running{false};
  std::atomic<bool> finish{false};
  std::atomic<int> connects{0};
  std::atomic<int> wakes{0};
  std::atomic<int> flushes{0};
  std::vector<std::string> disconnects;
  std::string net_key;
};

// Stands in for running commands: each one is joined with single spaces, recorded, then answered
// with a failure, a canned default route or empty output.
struct FakeRunner {
  std::mutex mu;
  std::vector<std::string> fail;
  std::vector<std::string> ran;
  // Matches whole command lines, unlike the fail list, which matches prefixes.
  size_t Count(const std::string& cmd) {
    std::lock_guard lk(mu);
    return std::count(ran.begin(), ran.end(), cmd);
  }
  CommandRunner Fn() {
    return [this](const std::vector<std::string>& argv,
                  const std::string&) -> base::Result<std::string> {
      std::string cmd;
      for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
      std::lock_guard lk(mu);
      // Recorded before the failure check, so a command made to fail counts as run too.
      ran.push_back(cmd);
      for (const auto& f : fail) {
        if (cmd.starts_with(f)) return base::Fail(cmd + ": exit status 1: boom");
      }
      if (cmd == "ip -4 route show default") return std::string("default via 192.0.2.1 dev eth0");
      return std::string();
    };
  }
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("kelbo-host-" + base::RandomHex(6));
    paths_.log_dir = root_ / "log";
    paths_.state_dir = root_ / "lib";
    paths_.ipc.dir = root_ / "run";
    paths_.net.resolv_conf = root_ / "resolv.conf";
    paths_.net.sys_class_net = root_ / "sys";
    base::WriteFileInPlace(root_ / "resolv.conf", "", 0644);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::unique_ptr<Host> Make() {
    std::filesystem::create_directories(root_);
    BuildInfo build{"1.0.0", "dev", false, "net", ""};
    auto h = Host::New(
        paths_, build,
        [this](const EngineDeps& deps) -> base::Result<std::unique_ptr<EngineApi>> {
          deps_ = deps;
          auto e = std::make_unique<FakeEngine>();
          // The host owns the fake, so this pointer is valid only until that host is destroyed;
          // the next Make replaces it.
          engine_ = e.get();
          return std::unique_ptr<EngineApi>(std::move(e));
        },
        [](const std::string&, int) -> base::Result<std::shared_ptr<wireguard::Tun>> {
          return std::shared_ptr<wireguard::Tun>(std::make_shared<NullTun>());
        },
        runner_.Fn(), &clock_);
    // EXPECT rather than ASSERT, whose bare return does not compile in a function that returns a
    // value. A failed build yields null.
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? std::move(*h) : nullptr;
  }
  std::string Log() { return *base::ReadFile(paths_.log_dir / "vpn2.log"); }

  std::filesystem::path root_;
  HostPaths paths_;
  FakeRunner runner_;
  base::FakeClock clock_;
  EngineDeps deps_;
  FakeEngine* engine_ = nullptr;
};

TEST_F(HostTest, StartsWithItsDirectoriesLogAndHooks) {
  // The directory starts out open to others, so the owner-only check below shows that building the
  // host tightens an existing directory too.
  std::filesystem::create_directories(paths_.state_dir);
  ::chmod(paths_.state_dir.c_str(), 0755);
  auto h = Make();
  ASSERT_TRUE(h);
  EXPECT_EQ(std::filesystem::status(paths_.state_dir).permissions(),
            std::filesystem::perms::owner_all);
  std::string log = Log();
  EXPECT_NE(
      log.find("info T4R-188: service starting — linux version=1.0.0 build=dev kit=false dir="),
      std::string::npos);
  EXPECT_NE(log.find("error T4R-188: this build carries no connection kit — every call will fail"),
            std::string::npos);
  EXPECT_EQ(deps_.fwmark, 30320u);
  EXPECT_TRUE(deps_.os_version.starts_with("linux/"));
  h->Start();
  EXPECT_EQ(engine_->net_key, "eth0/192.0.2.1");
  EXPECT_TRUE(std::filesystem::exists(paths_.ipc.dir / "vpn2.sock"));
  h->Stop("signal-terminated");
  EXPECT_EQ(engine_->disconnects, std::vector<std::string>{"signal-terminated"});
  EXPECT_FALSE(std::filesystem::exists(paths_.ipc.dir / "vpn2.sock"));
  EXPECT_NE(Log().find("T4R-188: service stopping (signal-terminated)"), std::string::npos);
}

TEST_F(HostTest, DisconnectCancelsTheRunningConnectEvenAfterASecondConnect) {
  auto h = Make();
  base::Status first;
  std::thread t([&] { first = h->Connect(core::Request{"DE", "", true, false, "app", false}); });
  while (!engine_->running) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(h->KillSwitchOn());
  // Refused by the engine: the running connect keeps its wish and stays cancellable.
  auto second = h->Connect(core::Request{"NL", "", false, false, "app", false});
  ASSERT_FALSE(second);
  // The second request asked for false, so true here shows that the refused request did not
  // overwrite the running one's wish.
  EXPECT_TRUE(h->KillSwitchOn());
  // The join returns only if this ends the first connect's context, since finish stays false. A
  // host that had swapped in the refused connect's context would hang here.
  h->Disconnect("user");
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "cancelled");
  EXPECT_TRUE(h->StoppedByPerson());
}

// A refusal is known by its type, whatever its text has become on the way; any other failure
// of the second connect is a connect of its own, and its wish stands.
TEST_F(HostTest, OnlyARefusedConnectKeepsTheRunningWish) {
  struct Case {
    const char* name;
    base::Error error;
    bool kept;
  };
  const Case cases[] = {
      {"refusal", core::SessionRunningError(), true},
      {"wrapped refusal", core::SessionRunningError().Wrap("engine"), true},
      {"failure",
       core::FailureError(std::make_shared<core::Vpn2Failure>(
           core::Vpn2Failure{"A_API_UNREACHABLE", "catalog", "", "unreachable", ""})),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Make();
    // Used by the second connect alone: the first finds the slot free and blocks.
    engine_->refusal = c.error;
    std::thread t([&] { (void)h->Connect(core::Request{"DE", "", true, false, "app", false}); });
    while (!engine_->running) std::this_thread::sleep_for(1ms);
    auto second = h->Connect(core::Request{"NL", "", false, false, "app", false});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), c.error.message());
    // The first request wished for true and the second for false, so the value tells whose wish
    // stands.
    EXPECT_EQ(h->KillSwitchOn(), c.kept);
    // The first connect is still blocked in each case and must end before the host is destroyed
    // with this iteration.
    h->Disconnect("user");
    t.join();
  }
}

// A disconnect lifts a block that holds after a lost tunnel; one that a failed connect left
// (installed, no tunnel, not holding) stays until the next opening.
TEST_F(HostTest, DisconnectLiftsOnlyAHoldingBlock) {
  {
    auto h = Make();
    ASSERT_TRUE(h->SetKillSwitch(true));
    auto tun = h->net().OpenTUN({"100.64.0.2", {}, 1280});
    ASSERT_TRUE(tun) << tun.error().message();
    // Closing the tunnel without a disconnect counts as losing it, so the block stays and holds.
    ASSERT_TRUE((*tun)->Close());
    EXPECT_EQ(h->KillSwitchStatus(),
              (base::Json{{"blocking", true}, {"holding", true}, {"tunnel", false}}));
    h->Disconnect("user");
    EXPECT_EQ(h->KillSwitchStatus(),
              (base::Json{{"blocking", false}, {"holding", false}, {"tunnel", false}}));
    EXPECT_NE(Log().find("T4R-188: kill switch removed (disconnect: user)"), std::string::npos);
  }
  {
    // Set after the first host is gone. The opening gets as far as installing the block, then
    // fails on the route.
    runner_.fail = {"ip -4 route add"};
    auto h = Make();
    ASSERT_TRUE(h->SetKillSwitch(true));
    EXPECT_FALSE(h->net().OpenTUN({"100.64.0.2", {}, 1280}));
    const base::Json left{{"blocking", true}, {"holding", false}, {"tunnel", false}};
    EXPECT_EQ(h->KillSwitchStatus(), left);
    // Counted before the disconnect, since earlier steps may have run the same command.
    const size_t deletes = runner_.Count("nft delete table inet kelbo");
    h->Disconnect("after failure");
    EXPECT_EQ(h->KillSwitchStatus(), left);
    EXPECT_EQ(runner_.Count("nft delete table inet kelbo"), deletes);
    EXPECT_EQ(Log().find("kill switch removed (disconnect: after failure)"), std::string::npos);
  }
}

// Once the shutdown has disconnected, a connect that slips in must not bring a tunnel up that
// would outlive the teardown of the firewall table and rules; state changes the engine still
// publishes find the socket server closed, not freed.
TEST_F(HostTest, NoConnectOnceStoppingAndLateStatesAreHarmless) {
  auto h = Make();
  h->Start();
  h->Stop("signal-terminated");
  // This can run on the test thread because the host refuses before reaching the engine, whose
  // connect would block here for good.
  auto st = h->Connect(core::Request{"DE", "", true, false, "app", false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the service is stopping");
  EXPECT_EQ(engine_->connects, 0);
  EXPECT_FALSE(h->KillSwitchOn());
  // A copy, since resetting the host frees the engine and the listener stored in it.
  auto listener = engine_->listener;
  h.reset();
  listener(core::Vpn2State{});
}

TEST_F(HostTest, ClockJumpAboveThirtySecondsIsAWake) {
  auto h = Make();
  auto ctx = base::Context::Background().WithCancel();
  std::thread watch([&] { h->WatchClock(ctx); });
  // Waits until the watcher sleeps, moves the clocks, then waits for its next sleep: by then it
  // has judged the step and the wake count can be read.
  auto tick = [&](std::chrono::seconds extra) {
    while (clock_.Sleepers() == 0) std::this_thread::sleep_for(1ms);
    // Read before advancing; read later, it could already include the next sleep, and the wait
    // below would not end.
    int calls = clock_.SleepCalls();
    clock_.JumpWall(extra);
    clock_.Advance(5s);
    while (clock_.SleepCalls() == calls) std::this_thread::sleep_for(1ms);
  };
  // The jump adds to the 5 s tick: 25 + 5 = 30 is not above the limit, 26 + 5 = 31 is, and -3600 +
  // 5 = -3595 is no wake.
  tick(25s);  // a step of exactly 30 s
  EXPECT_EQ(engine_->wakes, 0);
  tick(26s);  // 31 s
  EXPECT_EQ(engine_->wakes, 1);
  tick(-3600s);  // backwards never counts
  EXPECT_EQ(engine_->wakes, 1);
  ctx.Cancel();
  watch.join();
  EXPECT_NE(Log().find("T4R-188: the clock jumped by 31s → treated as a wake"), std::string::npos);
  EXPECT_NE(Log().find("T4R-188: the machine woke up"), std::string::npos);
}

TEST(RunMain, VersionAndUsage) {
  BuildInfo build{"1.2.3", "dev", false, "", ""};
  const char* version[] = {"kelbosvc", "version", "extra"};
  testing::internal::CaptureStdout();
  // The empty factories suffice because this path returns without calling them; the extra argument
  // is ignored.
  EXPECT_EQ(RunMain(3, const_cast<char**>(version), build, {}, {}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelbosvc 1.2.3 (dev)\n");
  const char* help[] = {"kelbosvc", "--help"};
  testing::internal::CaptureStderr();
  // Here the text goes to standard error with exit code 2, where version uses standard output and
  // 0.
  EXPECT_EQ(RunMain(2, const_cast<char**>(help), build, {}, {}), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "usage: kelbosvc [version] — without arguments it runs as the tunnel daemon (root)\n");
}

}  // namespace
}  // namespace kelbo::svc
