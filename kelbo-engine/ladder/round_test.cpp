/*
 * Checks Round against a scripted prober and link, and Memory against a real file in a temporary
 * directory. The fixture builds a node with several entry points and a TLS entry; a test then sets
 * which endpoints answer and how bridges fail, runs a round, and compares the order of knocks, the
 * outcome, the stored memory and the log text. The fakes record what Round asked of them, so the
 * checks can be made after the round has ended.
 */
#include "kelbo-engine/ladder/round.h"

#include <gtest/gtest.h>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"

namespace kelbo::ladder {
namespace {

using namespace std::chrono_literals;

class FakeLink : public Link {
 public:
  void Close() override { closed = true; }
  Signal Done() const override { return done; }
  std::optional<base::Error> Err() const override { return std::nullopt; }
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }
  base::Status Reconnect(const base::Context&) override { return {}; }
  void UpdateConfig(BridgeConfig) override {}
  void AllowLocalPort(uint16_t port) override { allowed.push_back(port); }
  void DisallowLocalPort(uint16_t port) override { disallowed.push_back(port); }
  std::string Stats() const override { return "local→node=1 node→local=0 local_read_errors=0"; }
  bool closed = false;
  std::vector<uint16_t> allowed;
  std::vector<uint16_t> disallowed;
  Signal done;
};

// Answers the endpoints it is told to; bridges open or fail as scripted, in order.
class FakeProber : public Prober {
 public:
  std::pair<std::chrono::nanoseconds, bool> Knock(
      const base::Context&, const std::string& endpoint,
      const std::function<void(uint16_t)>& on_bind) override {
    knocked.push_back(endpoint);
    // Round passes a callback only for the knock through a bridge, so direct UDP knocks announce
    // no port.
    if (on_bind) on_bind(51999);
    if (answering.count(endpoint)) return {12ms, true};
    return {0ns, false};
  }
  base::Result<std::shared_ptr<Link>> OpenBridge(const base::Context&, BridgeConfig cfg) override {
    bridges.push_back(cfg);
    // Once the scripted errors are used up, bridges open. A single "pin" error therefore means
    // that the first attempt fails and the second succeeds.
    if (bridge_errors.empty()) {
      // The fake keeps its own reference, so a test can still inspect the link after Round has
      // closed and dropped it.
      last_link = std::make_shared<FakeLink>();
      return std::shared_ptr<Link>(last_link);
    }
    auto e = bridge_errors.front();
    bridge_errors.erase(bridge_errors.begin());
    return base::Fail(MakeStageError(e.first, e.second));
  }
  std::set<std::string> answering;
  std::vector<std::string> knocked;
  std::vector<BridgeConfig> bridges;
  std::vector<std::pair<std::string, std::string>> bridge_errors;
  std::shared_ptr<FakeLink> last_link;
};

class RoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs that happen at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("kelbo-ladder-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
    memory_ = std::make_unique<Memory>(dir_ / "ladder-memory.json");
    node_.id = "de-1";
    for (int64_t port : {51820, 443, 4500})
      node_.entry_points.push_back({"192.0.2.7", port, "", ""});
    // This point is not a WireGuard one, so 8443 must not turn up in any list of knocks.
    node_.entry_points.push_back({"192.0.2.7", 8443, "other", ""});
    node_.tls = catalog::TLSEntry{"192.0.2.7", 443, "ab"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The Round gets a copy of the node but raw pointers to the fixture's memory and prober, so it
  // must not outlive the test. Set fields such as OnlyTLS on the result before calling Run.
  Round Make(std::string token = "tok") {
    Round r;
    r.Node = node_;
    r.Token = std::move(token);
    r.Memory = memory_.get();
    r.NetKey = "eth0/192.0.2.1";
    r.Prober = &prober_;
    // Keeps only the text of each message; the level is dropped.
    r.Log = logx::Logger([this](logx::Level, const std::string& t) { log_.push_back(t); });
    return r;
  }
  std::filesystem::path dir_;
  std::unique_ptr<Memory> memory_;
  catalog::Node node_;
  FakeProber prober_;
  std::vector<std::string> log_;
};

// 443 moves to the front and stays silent, as does 51820, and 4500 answers. The fake's 12 ms gives
// the hit "4500:12", and the answering port replaces 443 in the memory.
TEST_F(RoundTest, RememberedPortGoesFirstAndAnswerIsRemembered) {
  memory_->RememberUDP("eth0/192.0.2.1", 443);
  prober_.answering = {"192.0.2.7:4500"};
  auto out = Make().Run(base::Context::Background());
  EXPECT_EQ(prober_.knocked,
            (std::vector<std::string>{"192.0.2.7:443", "192.0.2.7:51820", "192.0.2.7:4500"}));
  EXPECT_EQ(log_.front(),
            "round on de-1: udp=[443 51820 4500] tls=true remembered_port=443 "
            "tls_worked_last=false only_tls=false");
  ASSERT_TRUE(out.Answered);
  EXPECT_EQ(out.Endpoint, "192.0.2.7:4500");
  EXPECT_EQ(out.Reason, "probe_pick");
  EXPECT_EQ(out.ProbeReason(), "hits=4500:12 miss=443,51820");
  EXPECT_EQ(memory_->Get("eth0/192.0.2.1").port, 4500);
}

// With the TLS flag stored, the round knocks on 443 alone and then goes through the bridge. The
// silence of 443 must not wipe the record, since the other points were not tried.
TEST_F(RoundTest, TlsWorkedLastCutsToOnePointAndKeepsTheMemory) {
  memory_->RememberUDP("eth0/192.0.2.1", 443);
  memory_->RememberTLS("eth0/192.0.2.1");
  prober_.answering = {"127.0.0.1:40000"};
  auto out = Make().Run(base::Context::Background());
  EXPECT_EQ(prober_.knocked, (std::vector<std::string>{"192.0.2.7:443", "127.0.0.1:40000"}));
  ASSERT_TRUE(out.Answered);
  EXPECT_EQ(out.Path, "tls");
  EXPECT_EQ(out.Reason, "tls_remembered");
  EXPECT_EQ(out.Link, prober_.last_link);
  EXPECT_EQ(prober_.last_link->allowed, std::vector<uint16_t>{51999});
  // The throwaway device is gone once the round ends: its port no longer reaches the node.
  EXPECT_EQ(prober_.last_link->disallowed, std::vector<uint16_t>{51999});
  auto m = memory_->Get("eth0/192.0.2.1");
  EXPECT_EQ(m.port, 443);
  EXPECT_TRUE(m.tls);
}

// Nothing answers, and without a stored TLS flag the round is not cut, so all three UDP points are
// missed before the bridge. The bridge opens but its knock is silent, which counts as a "timeout"
// rather than an "error".
TEST_F(RoundTest, AllSilentForgetsAndTheSilentBridgeIsClosed) {
  memory_->RememberUDP("eth0/192.0.2.1", 443);
  auto out = Make().Run(base::Context::Background());
  EXPECT_FALSE(out.Answered);
  EXPECT_EQ(memory_->Get("eth0/192.0.2.1").port, 0);
  EXPECT_TRUE(prober_.last_link->closed);
  EXPECT_EQ(out.ProbeReason(), "hits=- miss=443,51820,4500,tls");
  EXPECT_EQ(out.Trace.back().Result, "timeout");
  EXPECT_EQ(log_.back(),
            "knock de-1 [tls] → silence through an open bridge (local→node=1 node→local=0 "
            "local_read_errors=0)");
}

TEST_F(RoundTest, OnlyTlsAndMissingTlsParts) {
  auto r = Make();
  r.OnlyTLS = true;
  prober_.answering = {"127.0.0.1:40000"};
  auto out = r.Run(base::Context::Background());
  // OnlyTLS rules out the cut, so the reason is the ordinary one and no UDP point is knocked on.
  EXPECT_EQ(out.Reason, "tls_after_udp");
  EXPECT_EQ(prober_.knocked, std::vector<std::string>{"127.0.0.1:40000"});

  // The assignment clears the script and the records but keeps the object's address, so pointers
  // handed out by Make stay valid.
  prober_ = FakeProber{};
  auto no_token = Make("");
  no_token.OnlyTLS = true;
  EXPECT_FALSE(no_token.Run(base::Context::Background()).Answered);
  // An empty token rules out the TLS step before any bridge is opened, even though the node has a
  // TLS entry.
  EXPECT_TRUE(prober_.bridges.empty());
  EXPECT_EQ(log_.back(),
            "round on de-1: every UDP point silent, no TLS step (node_tls=true token=false)");
}

// Without a Memory the stored 4500 does not change the order, so 51820 goes first. The answer from
// 443 is not stored either, and 4500 remains.
TEST_F(RoundTest, ChainNodeNeitherReadsNorWritesTheMemory) {
  memory_->RememberUDP("eth0/192.0.2.1", 4500);
  auto r = Make();
  r.Memory = nullptr;
  prober_.answering = {"192.0.2.7:443"};
  EXPECT_TRUE(r.Run(base::Context::Background()).Answered);
  EXPECT_EQ(prober_.knocked.front(), "192.0.2.7:51820");
  EXPECT_EQ(memory_->Get("eth0/192.0.2.1").port, 4500);
}

TEST_F(RoundTest, FailedTlsStepRetriesOnceOnlyWhenTheRefreshGivesSomethingNew) {
  // One row for each way the step can go: a retry that fails again, a refresh with nothing new, a
  // retry that succeeds, and a stage that is not retried even though the refresh would offer
  // something new.
  struct Case {
    std::vector<std::pair<std::string, std::string>> errors;
    bool refresh_changes;
    size_t want_bridges;
    bool want_answered;
    std::string want_detail;
  } cases[] = {
      {{{"upgrade", "upgrade 401"}, {"upgrade", "upgrade 401"}},
       true,
       2,
       false,
       "tls: upgrade 401"},
      {{{"upgrade", "upgrade 401"}}, false, 1, false, "tls: upgrade 401"},
      {{{"pin", "certificate pin mismatch"}}, true, 2, true, ""},
      {{{"tcp", "connection refused"}}, true, 1, false, "tls: tcp"},
  };
  for (const auto& c : cases) {
    // A fresh prober keeps one row's script and records out of the next. The memory does carry
    // over, but OnlyTLS keeps a stored TLS flag from changing the path.
    prober_ = FakeProber{};
    prober_.bridge_errors = c.errors;
    prober_.answering = {"127.0.0.1:40000"};
    auto r = Make();
    r.OnlyTLS = true;
    std::vector<std::string> refreshed;
    r.RefreshTLS = [&](const base::Context&, const std::string& stage) {
      refreshed.push_back(stage);
      // The entry and the token are always filled in, so only the Changed flag decides whether the
      // step tries again.
      return RefreshedTLS{catalog::TLSEntry{"192.0.2.8", 443, "cd"}, "tok2", c.refresh_changes};
    };
    std::vector<std::string> events;
    r.Event = [&](const std::string& name, const std::map<std::string, std::string>&) {
      events.push_back(name);
    };
    auto out = r.Run(base::Context::Background());
    // The stage of the first scripted error names the row if the check fails.
    EXPECT_EQ(prober_.bridges.size(), c.want_bridges) << c.errors[0].first;
    EXPECT_EQ(out.Answered, c.want_answered);
    EXPECT_EQ(out.Detail, c.want_detail);
    if (c.want_bridges == 2) {
      // The second attempt must carry the token from the refresh, not the "tok" the round began
      // with.
      EXPECT_EQ(prober_.bridges[1].Token, "tok2");
    }
    if (!c.want_answered) {
      EXPECT_EQ(out.Trace.back().Result, "error");
    }
    // Each row starts with a scripted failure, so this event comes first even where the retry
    // succeeds.
    EXPECT_EQ(events.front(), "wg_tls_fail");
  }
}

TEST(LadderMemory, EvictsTheOldestAtThe33rdKeyAndSurvivesGarbage) {
  auto dir = std::filesystem::temp_directory_path() / ("kelbo-mem-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  int64_t now = 1'700'000'000;
  // The clock reads `now` by reference, so the test sets the age of each record by changing the
  // variable.
  Memory m(dir / "ladder-memory.json",
           [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
  // Each key is one second younger than the one before. The 33rd write exceeds the limit of 32 and
  // evicts net-0, the oldest, while net-1 stays.
  for (int i = 0; i < 33; ++i) {
    ++now;
    m.RememberUDP("net-" + std::to_string(i), 51820);
  }
  EXPECT_EQ(m.Get("net-0").port, 0);
  EXPECT_EQ(m.Get("net-1").port, 51820);
  EXPECT_EQ(m.Get("net-32").port, 51820);
  // Setting the TLS flag must leave the port alone, whereas Forget resets both.
  m.RememberTLS("net-32");
  EXPECT_EQ(m.Get("net-32").port, 51820);
  EXPECT_TRUE(m.Get("net-32").tls);
  m.Forget("net-32");
  EXPECT_EQ(m.Get("net-32").port, 0);
  EXPECT_FALSE(m.Get("net-32").tls);
  // A port stored as a string makes the whole file count as empty, so "a" reads as port 0 and is
  // gone after the next write.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "ladder-memory.json", "{\"a\":{\"port\":\"x\"}}"));
  EXPECT_EQ(m.Get("a").port, 0);
  m.RememberUDP("b", 1);
  // The clock stopped at 1700000000 + 33 after the loop. The false TLS flag is not written, and
  // the keys come out in sorted order.
  EXPECT_EQ(*base::ReadFile(dir / "ladder-memory.json"), "{\"b\":{\"at\":1700000033,\"port\":1}}");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelbo::ladder
