// The connect pipeline end to end with the engine's real parts: its HTTPS client against the
// API double, its knock prober and in-process WireGuard tunnel on a real TUN device in a
// client namespace, and wireguard-go nodes (one behind the node-side TLS bridge) in node
// namespaces. Each failure outcome comes from a real cause.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/core/engine_internals.h"
#include "kelbo-engine/core/session.h"
#include "tests/engine_netns/engine_rig.h"
#include "tests/prerequisite.h"

namespace kelbo::core {
namespace {

namespace nt = netns_testing;
using namespace std::chrono_literals;

using engine_rig::kResolver;

class EngineNetns : public ::testing::Test {
 public:
  void SetUp() override {
    if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto st = rig_.Build();
    ASSERT_TRUE(st) << st.error().message();
  }

  void TearDown() override { rig_.Stop(); }

  std::shared_ptr<Engine> Start() {
    auto e = rig_.StartEngine();
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    return e ? *e : nullptr;
  }

  base::Status Connect(Request req = Request{"DE", "", false, false, "", false}) {
    return rig_.Connect(std::move(req));
  }
  void InClient(const std::function<void()>& fn) { rig_.InClient(fn); }
  void SetCatalog(int64_t version, std::vector<testbed::NodeSpec> nodes) {
    ASSERT_TRUE(rig_.SetCatalog(version, std::move(nodes)));
  }
  testbed::NodeSpec NodeSpecOf(const engine_rig::Node& n, const std::string& id) {
    return rig_.SpecOf(n, id);
  }
  bool Logged(const std::string& prefix) { return rig_.Logged(prefix); }
  std::string LogText() { return rig_.LogText(); }

  std::string Outcome(const base::Status& st) {
    if (st) return "connected";
    auto f = AsFailure(st.error());
    return f ? f->outcome : st.error().message();
  }

  // The lines the double received, parsed, and whether every line id came once.
  std::vector<base::Json> Received(bool* unique = nullptr) {
    std::vector<base::Json> out;
    std::set<std::string> ids;
    bool once = true;
    for (const auto& l : rig_.dbl->TelemetryLines()) {
      once = ids.insert(l.line_id).second && once;
      if (auto j = base::ParseJson(l.json)) out.push_back(*j);
    }
    if (unique) *unique = once;
    return out;
  }

  engine_rig::EngineRig rig_;
  nt::NftTable silent_;
};

// Over UDP: connected, traffic goes through, and the stop uploads the attempt and lifecycle
// lines, each line id once however often the buffer is flushed.
TEST_F(EngineNetns, ConnectsOverUdpAndReportsItsAttempt) {
  auto e = Start();
  auto st = Connect();
  ASSERT_TRUE(st) << st.error().message() << "\n" << LogText();
  auto s = e->State();
  EXPECT_EQ(s.phase, "connected");
  EXPECT_EQ(s.path, "wg");
  EXPECT_EQ(s.port, 51820);
  EXPECT_EQ(s.country, "DE");
  EXPECT_TRUE(nt::Ping(rig_.client, kResolver, 3)) << LogText();
  InClient([&] { e->Disconnect("user"); });
  EXPECT_EQ(e->State().phase, "idle");
  InClient([&] { (void)e->FlushTelemetry(base::Context::Background().WithTimeout(10s)); });
  bool unique = false;
  auto lines = Received(&unique);
  EXPECT_TRUE(unique);
  std::vector<std::string> events;
  const base::Json* attempt = nullptr;
  for (const auto& l : lines) {
    if (l["kind"] == "lifecycle") events.push_back(l["event"]);
    if (l["kind"] == "attempt") attempt = &l;
  }
  ASSERT_TRUE(attempt) << LogText();
  EXPECT_EQ((*attempt)["outcome"], "C_CANCELLED");
  EXPECT_EQ((*attempt)["path"], "wg");
  EXPECT_EQ((*attempt)["endpoint"]["port"], 51820);
  EXPECT_FALSE((*attempt)["established_at"].is_null());
  EXPECT_FALSE((*attempt)["ladder_trace"].empty());
  for (const char* ev : {"tunnel-start", "tunnel-up", "tunnel-stop"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), ev), events.end()) << ev;
  }
}

// With UDP to the node dropped, the ladder takes the TLS bridge.
TEST_F(EngineNetns, ConnectsOverTlsWhenUdpIsDropped) {
  ASSERT_TRUE(rig_.AddBridge(rig_.node_a));
  SetCatalog(2, {NodeSpecOf(rig_.node_a, "de-1")});
  auto drop = rig_.DropNodeUdp(rig_.node_a);
  ASSERT_TRUE(drop) << drop.error().message();
  auto e = Start();
  auto st = Connect();
  ASSERT_TRUE(st) << st.error().message() << "\n" << LogText();
  EXPECT_EQ(e->State().path, "tls");
  // The bridge knew the tunnel's port before its first handshake initiation: no restart of the
  // handshake was needed.
  EXPECT_FALSE(Logged("wg: peer replaced")) << LogText();
  EXPECT_TRUE(nt::Ping(rig_.client, kResolver, 3)) << LogText();
}

// On TLS, a move to another node's bridge and then a kick (which rebinds the tunnel's socket):
// the bridge in use learns the new local port, so traffic goes on after the kick.
TEST_F(EngineNetns, KickAfterAMoveReachesTheNewBridge) {
  ASSERT_TRUE(rig_.AddBridge(rig_.node_a));
  ASSERT_TRUE(rig_.AddBridge(rig_.node_b));
  SetCatalog(2, {NodeSpecOf(rig_.node_a, "de-1"), NodeSpecOf(rig_.node_b, "de-2")});
  auto drop_a = rig_.DropNodeUdp(rig_.node_a);
  ASSERT_TRUE(drop_a) << drop_a.error().message();
  auto drop_b = rig_.DropNodeUdp(rig_.node_b);
  ASSERT_TRUE(drop_b) << drop_b.error().message();
  auto e = Start();
  ASSERT_TRUE(Connect()) << LogText();
  const std::string first = e->State().node_id;
  const bool on_a = first == "de-1";
  SetCatalog(3, {NodeSpecOf(on_a ? rig_.node_b : rig_.node_a, on_a ? "de-2" : "de-1")});
  InClient(
      [&] { EngineInternals::running(*e)->checkCatalog(base::Context::Background(), "test"); });
  for (int i = 0; i < 300 && e->State().node_id == first; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_NE(e->State().node_id, first) << LogText();
  ASSERT_EQ(e->State().path, "tls");
  ASSERT_TRUE(nt::Ping(rig_.client, kResolver, 3)) << LogText();
  const auto port_before = EngineInternals::running(*e)->current().tunnel->LocalPort();
  InClient([&] { EngineInternals::running(*e)->softRecover(1); });
  EXPECT_NE(EngineInternals::running(*e)->current().tunnel->LocalPort(), port_before);
  EXPECT_TRUE(nt::Ping(rig_.client, kResolver, 5)) << LogText();
}

// Every failure outcome from a real cause.
TEST_F(EngineNetns, FailureOutcomesFromRealCauses) {
  struct Case {
    std::string name;
    std::function<void(EngineNetns&)> cause;
    std::string outcome;
  } cases[] = {
      {"no resolver", [](EngineNetns& f) { f.rig_.node_a.dns.reset(); },
       "K_DNS_INSIDE_TUNNEL_FAILED"},
      {"silent after handshake",
       [](EngineNetns& f) {
         auto t = nt::NftTable::Create(f.rig_.node_a.ns, "kbtengsilent",
                                       "  chain in { type filter hook input priority -10; "
                                       "policy accept;\n    iifname \"" +
                                           f.rig_.node_a.wg.ifname() + "\" drop\n  }");
         ASSERT_TRUE(t) << t.error().message();
         f.silent_ = std::move(*t);
       },
       "K_NO_DATA_AFTER_HANDSHAKE"},
      {"node without our peer", [](EngineNetns& f) { f.rig_.add_peers = false; },
       "N_ALL_UDP_EXHAUSTED"},
      {"API down", [](EngineNetns& f) { f.rig_.dbl->StopListening(); }, "A_API_UNREACHABLE"},
  };
  testbed::GrantSettings gs;
  gs.dns = {kResolver};
  gs.ready_sec = 3;
  rig_.dbl->SetGrantSettings(gs);
  SetCatalog(3, {NodeSpecOf(rig_.node_a, "de-1")});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cause(*this);
    auto e = Start();
    auto st = Connect();
    EXPECT_EQ(Outcome(st), c.outcome) << LogText();
    EXPECT_EQ(e->State().phase, "failed");
    EXPECT_FALSE(EngineInternals::running(*e));
    if (rig_.dbl->Listening()) {
      // The teardown uploaded the attempt line with its outcome, each line once.
      bool unique = false;
      auto lines = Received(&unique);
      EXPECT_TRUE(unique);
      int attempts = 0;
      for (const auto& l : lines) {
        if (l["kind"] == "attempt" && l["outcome"] == c.outcome) ++attempts;
      }
      EXPECT_EQ(attempts, 1) << LogText();
    }
    rig_.engine.reset();
    // Undo the cause for the next case.
    silent_ = nt::NftTable();
    rig_.add_peers = true;
    if (!rig_.node_a.dns) {
      auto dns = nt::DnsAnswerer::Start(rig_.node_a.ns, kResolver);
      ASSERT_TRUE(dns);
      rig_.node_a.dns = std::move(*dns);
    }
    if (!rig_.dbl->Listening()) {
      ASSERT_TRUE(rig_.dbl->ResumeListening());
    }
    rig_.ResetStateDir();
  }
}

// With the API down, a cached grant with time left still connects.
TEST_F(EngineNetns, ApiDownWithACachedGrantConnects) {
  auto e = Start();
  ASSERT_TRUE(Connect()) << LogText();
  InClient([&] { e->Disconnect("user"); });
  rig_.dbl->StopListening();
  auto st = Connect();
  EXPECT_TRUE(st) << st.error().message() << "\n" << LogText();
  EXPECT_TRUE(Logged("T4R-174: access unreachable ("));
  EXPECT_TRUE(nt::Ping(rig_.client, kResolver, 3));
}

// A node that left the catalog: the next tick moves the tunnel to the other node, where the
// traffic goes on.
TEST_F(EngineNetns, NodeGoneFromTheCatalogMovesToAnotherNode) {
  auto e = Start();
  ASSERT_TRUE(Connect()) << LogText();
  const std::string first = e->State().node_id;
  engine_rig::Node& other = first == "de-1" ? rig_.node_b : rig_.node_a;
  SetCatalog(4, {NodeSpecOf(other, first == "de-1" ? "de-2" : "de-1")});
  InClient(
      [&] { EngineInternals::running(*e)->checkCatalog(base::Context::Background(), "test"); });
  for (int i = 0; i < 200 && e->State().node_id == first; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(e->State().node_id, first) << LogText();
  EXPECT_EQ(e->State().phase, "connected");
  EXPECT_TRUE(Logged("watchdog: recovered on "));
  EXPECT_TRUE(nt::Ping(rig_.client, kResolver, 5)) << LogText();
  auto hs = other.wg.LatestHandshake(rig_.dbl->Grants().back().tunnel_public_key);
  ASSERT_TRUE(hs);
  EXPECT_GT(*hs, 0);
}

// Draws nothing at random: the leave's delay is then none, so the move happens within the
// test's time while every other rule (the quiet window included) runs for real.
struct NoDelay : catalog::Rand {
  int64_t Intn(int64_t) override { return 0; }
};

// A node tagged "leave": once the tunnel is quiet the session moves to the other node of the
// country, and a ping running the whole time is carried on over the move.
TEST_F(EngineNetns, NodeTaggedLeaveMovesWithTrafficCarriedOn) {
  NoDelay no_delay;
  auto started = rig_.StartEngine([&](Config& c) { c.Parts.Rand = &no_delay; });
  ASSERT_TRUE(started) << started.error().message();
  auto e = *started;
  ASSERT_TRUE(Connect()) << LogText();
  const std::string first = e->State().node_id;
  const bool on_a = first == "de-1";
  engine_rig::Node& here = on_a ? rig_.node_a : rig_.node_b;
  engine_rig::Node& other = on_a ? rig_.node_b : rig_.node_a;
  const std::string other_id = on_a ? "de-2" : "de-1";
  auto leaving = NodeSpecOf(here, first);
  leaving.tags = {"leave"};
  SetCatalog(4, {leaving, NodeSpecOf(other, other_id)});

  // Five echoes a second stay far below the quiet window's 20,480 bytes.
  std::string ping_out;
  std::thread pinger([&] {
    auto r = rig_.client.Exec({"ping", "-n", "-q", "-i", "0.2", "-c", "80", "-W", "1", kResolver});
    ping_out = r ? *r : r.error().message();
  });
  std::this_thread::sleep_for(1s);
  InClient(
      [&] { EngineInternals::running(*e)->checkCatalog(base::Context::Background(), "test"); });
  pinger.join();

  EXPECT_EQ(e->State().node_id, other_id) << LogText();
  EXPECT_EQ(e->State().phase, "connected");
  EXPECT_TRUE(
      Logged("leave: " + first + " is tagged `leave` in catalog v4 → moving to " + other_id))
      << LogText();
  EXPECT_TRUE(Logged("leave: from=" + first + " to=" + other_id + " result=ok gap=")) << LogText();
  auto hs = other.wg.LatestHandshake(rig_.dbl->Grants().back().tunnel_public_key);
  ASSERT_TRUE(hs);
  EXPECT_GT(*hs, 0);
  // The move costs at most a few echoes out of eighty.
  int received = -1;
  if (auto at = ping_out.find(" received"); at != std::string::npos) {
    auto start = ping_out.rfind(' ', at - 1);
    received = std::stoi(ping_out.substr(start + 1, at - start - 1));
  }
  EXPECT_GE(received, 75) << ping_out;
  EXPECT_TRUE(nt::Ping(rig_.client, kResolver, 3)) << LogText();
}

// Deleting the interface under an established session ends it as failed.
TEST_F(EngineNetns, DeletedInterfaceEndsTheSession) {
  auto e = Start();
  ASSERT_TRUE(Connect()) << LogText();
  ASSERT_TRUE(rig_.client.Ip({"link", "del", rig_.tun_name}));
  for (int i = 0; i < 100 && e->State().phase != "failed"; ++i) std::this_thread::sleep_for(50ms);
  auto s = e->State();
  ASSERT_EQ(s.phase, "failed") << LogText();
  EXPECT_EQ(s.failure->outcome, "S_EXTENSION_KILLED");
  EXPECT_TRUE(s.failure->text.starts_with("tunnel interface lost: ")) << s.failure->text;
}

}  // namespace
}  // namespace kelbo::core
