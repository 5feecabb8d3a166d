// The entry-point ladder for real: knocks and rounds from a client namespace against a
// wireguard-go node in a node namespace, with the test bed's node bridge in front of it.
//
// The node answers WireGuard on 51820 and, through a redirect, on 443; 4500 leads nowhere.
// Rounds use a short knock window where the prober allows it, so the suite stays quick.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/ladder/bridge.h"
#include "kelbo-engine/ladder/knock.h"
#include "kelbo-engine/ladder/round.h"
#include "testbed/bridge/node_bridge.h"
#include "tests/ladder_netns/udp_tools.h"
#include "tests/netns/netns.h"
#include "tests/netns/our_node.h"
#include "tests/netns/process.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"
#include "tests/prerequisite.h"

namespace kelbo {
namespace {

using namespace std::chrono_literals;
using ladder_testing::Clock;
using netns_testing::Netns;
using netns_testing::ScopedNetns;

constexpr const char* kNodeAddr = "192.0.2.2";
constexpr uint16_t kBridgePort = 8443;
constexpr uint32_t kMark = 30320;
constexpr const char* kNetKey = "veth0/192.0.2.2";
constexpr auto kWindow = 600ms;
constexpr auto kSecondAfter = 300ms;

std::string NodeEndpoint(uint16_t port) {
  return std::string(kNodeAddr) + ":" + std::to_string(port);
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

base::Bytes ToBytes(const std::array<uint8_t, 32>& a) { return base::Bytes(a.begin(), a.end()); }

// The namespaces, the wireguard-go node and the node bridge, made once for the suite: every
// test starts from fresh memory, no drop rule, a plain node script and one good token.
struct Shared {
  Netns client;
  Netns node;
  netns_testing::NftTable redirect;
  netns_testing::WgKeyPair node_keys;
  netns_testing::WgKeyPair client_keys;
  netns_testing::WireguardGoNode wg_node;
  std::unique_ptr<testbed::NodeBridge> node_bridge;
  std::mutex tokens_mu;  // leaf; the node bridge's threads read the tokens
  std::set<std::string> tokens;

  base::Status Build() {
    auto c = Netns::Create("ldc");
    if (!c) return std::unexpected(c.error());
    auto n = Netns::Create("ldn");
    if (!n) return std::unexpected(n.error());
    client = std::move(*c);
    node = std::move(*n);
    if (auto st = netns_testing::ConnectVeth(
            client, node, netns_testing::VethSpec::Addresses("192.0.2.1/24", "192.0.2.2/24"));
        !st) {
      return st;
    }
    // A second way to the same WireGuard port: the node listens on one port only.
    auto r = netns_testing::NftTable::Create(node, "kbtldred",
                                             "  chain pre {\n"
                                             "    type nat hook prerouting priority -100;\n"
                                             "    udp dport 443 redirect to :51820\n"
                                             "  }");
    if (!r) return std::unexpected(r.error());
    redirect = std::move(*r);
    auto nk = netns_testing::GenerateKeyPair();
    if (!nk) return std::unexpected(nk.error());
    auto ck = netns_testing::GenerateKeyPair();
    if (!ck) return std::unexpected(ck.error());
    node_keys = *nk;
    client_keys = *ck;
    auto spec = netns_testing::WgNodeSpec::OnePeer(*nk, "100.64.0.1/24", ck->public_b64, "",
                                                   {"100.64.0.2/32"});
    auto wg = netns_testing::WireguardGoNode::Start(node, spec);
    if (!wg) return std::unexpected(wg.error());
    wg_node = std::move(*wg);
    ScopedNetns in(node);
    if (!in.ok()) return base::Fail("cannot enter the node namespace");
    testbed::NodeBridgeOptions o;
    o.listen = NodeEndpoint(kBridgePort);
    o.node_udp = "127.0.0.1:51820";
    o.authorize = [this](const std::string& t) {
      std::lock_guard lk(tokens_mu);
      return tokens.contains(t);
    };
    auto nb = testbed::NodeBridge::Start(o);
    if (!nb) return std::unexpected(nb.error());
    node_bridge = std::move(*nb);
    return {};
  }

  ~Shared() {
    node_bridge.reset();
    wg_node.Stop();
  }
};

// The prober of the engine, noting the local port of every throwaway knock device.
class RecordingProber : public ladder::Prober {
 public:
  explicit RecordingProber(ladder::Prober& inner) : inner_(inner) {}
  std::pair<std::chrono::nanoseconds, bool> Knock(
      const base::Context& ctx, const std::string& endpoint,
      const std::function<void(uint16_t)>& on_bind) override {
    return inner_.Knock(ctx, endpoint, [&](uint16_t port) {
      {
        std::lock_guard lk(mu_);
        ports_.push_back(port);
      }
      if (on_bind) on_bind(port);
    });
  }
  base::Result<std::shared_ptr<ladder::Link>> OpenBridge(const base::Context& ctx,
                                                         ladder::BridgeConfig cfg) override {
    return inner_.OpenBridge(ctx, std::move(cfg));
  }
  std::vector<uint16_t> Ports() const {
    std::lock_guard lk(mu_);
    return ports_;
  }

 private:
  ladder::Prober& inner_;
  mutable std::mutex mu_;  // leaf
  std::vector<uint16_t> ports_;
};

class LadderNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Always there, so the fixture's references bind; built only where namespaces work.
    shared_ = std::make_unique<Shared>();
    if (!netns_testing::Available()) return;
    if (auto st = shared_->Build(); !st) build_error_ = st.error().message();
  }
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    if (!netns_testing::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    ASSERT_TRUE(build_error_.empty()) << build_error_;
    node_bridge_->SetScript({});
    {
      std::lock_guard lk(shared_->tokens_mu);
      shared_->tokens = {"grant-1"};
    }
    dir_ = std::filesystem::temp_directory_path() / ("kelbo-ladderns-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
    memory_ = std::make_unique<ladder::Memory>(dir_ / "ladder-memory.json");

    prober_.PrivateKey = ToBytes(client_keys_.private_key);
    prober_.NodePublicKey = ToBytes(node_keys_.public_key);
    prober_.Sockets.Fwmark = kMark;
    prober_.Control = [](const std::string&, const std::string&, int fd) -> base::Status {
      int mark = static_cast<int>(kMark);
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        return base::Fail("setsockopt SO_MARK failed");
      }
      return {};
    };
    prober_.Window = kWindow;
    prober_.SecondAfter = kSecondAfter;
  }

  void TearDown() override {
    drop_ = {};
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void GrantToken(const std::string& t) {
    std::lock_guard lk(shared_->tokens_mu);
    shared_->tokens.insert(t);
  }

  // Drops every UDP datagram that reaches the node from outside; the node bridge's relay on
  // loopback still gets through.
  void DropUdp() {
    auto t =
        netns_testing::NftTable::Create(node_, "kbtlddrop",
                                        "  chain input_drop {\n"
                                        "    type filter hook input priority -10; policy accept;\n"
                                        "    iifname != \"lo\" meta l4proto udp drop\n"
                                        "  }");
    ASSERT_TRUE(t) << t.error().message();
    drop_ = std::move(*t);
  }

  catalog::Node Node(std::vector<int64_t> ports) const {
    catalog::Node n;
    n.id = "de-1";
    n.public_key = node_keys_.public_b64;
    for (int64_t p : ports) n.entry_points.push_back({kNodeAddr, p, "", ""});
    n.tls = catalog::TLSEntry{kNodeAddr, kBridgePort, node_bridge_->Pin()};
    return n;
  }

  ladder::Round Make(std::vector<int64_t> ports, std::string token = "grant-1") {
    ladder::Round r;
    r.Node = Node(std::move(ports));
    r.Token = std::move(token);
    r.Memory = memory_.get();
    r.NetKey = kNetKey;
    r.Prober = &prober_;
    r.Log = logx::Logger([this](logx::Level, const std::string& t) { log_.push_back(t); });
    return r;
  }

  // Runs the round from the client namespace: every socket and thread it makes lives there.
  ladder::Outcome Run(ladder::Round& r, const base::Context& ctx = base::Context::Background()) {
    ScopedNetns in(client_);
    EXPECT_TRUE(in.ok());
    started_ = Clock::now();
    auto out = r.Run(ctx);
    took_ = Clock::now() - started_;
    return out;
  }

  std::pair<std::chrono::nanoseconds, bool> KnockFromClient(ladder::KnockParams p) {
    ScopedNetns in(client_);
    EXPECT_TRUE(in.ok());
    return ladder::Knock(base::Context::Background(), p);
  }

  ladder::KnockParams Params(const std::string& endpoint) const {
    ladder::KnockParams p;
    p.PrivateKey = prober_.PrivateKey;
    p.NodePublicKey = prober_.NodePublicKey;
    p.Endpoint = endpoint;
    p.Window = kWindow;
    p.SecondAfter = kSecondAfter;
    p.Sockets.Fwmark = kMark;
    return p;
  }

  static inline std::unique_ptr<Shared> shared_;
  static inline std::string build_error_;
  Netns& client_ = shared_->client;
  Netns& node_ = shared_->node;
  netns_testing::WgKeyPair& node_keys_ = shared_->node_keys;
  netns_testing::WgKeyPair& client_keys_ = shared_->client_keys;
  netns_testing::WireguardGoNode& wg_node_ = shared_->wg_node;
  std::unique_ptr<testbed::NodeBridge>& node_bridge_ = shared_->node_bridge;
  netns_testing::NftTable drop_;
  std::filesystem::path dir_;
  std::unique_ptr<ladder::Memory> memory_;
  ladder::WGProber prober_;
  std::vector<std::string> log_;
  Clock::time_point started_;
  Clock::duration took_{};
};

// ---- the knock ----

TEST_F(LadderNetns, KnockAnsweredByTheNodeReturnsAboutTheRoundTrip) {
  // Right at the node: a handshake across a veth takes milliseconds.
  auto [rtt, ok] = KnockFromClient(Params(NodeEndpoint(51820)));
  ASSERT_TRUE(ok);
  EXPECT_GT(rtt, 0ns);
  EXPECT_LT(rtt, 250ms);

  // Behind a relay that holds the node's answers for 1.5 s, with the standard window of 2 s
  // and the second device at 1 s: the first device's answer still counts.
  auto slow = ladder_testing::SlowRelay::Start(node_, kNodeAddr, 4443, "127.0.0.1:51820", 1500ms);
  ASSERT_TRUE(slow) << slow.error().message();
  auto p = Params(NodeEndpoint(4443));
  p.Window = 0ns;
  p.SecondAfter = 0ns;
  auto [slow_rtt, slow_ok] = KnockFromClient(p);
  ASSERT_TRUE(slow_ok);
  EXPECT_GE(slow_rtt, 1500ms);
  EXPECT_LT(slow_rtt, 1800ms);
}

TEST_F(LadderNetns, KnockOnASilentPortTakesTheWindowWithTheSecondDeviceAtOneSecond) {
  auto silent = ladder_testing::SilentPort::Start(node_, kNodeAddr, 51999);
  ASSERT_TRUE(silent) << silent.error().message();
  auto p = Params(NodeEndpoint(51999));
  p.Window = 0ns;  // the engine's own values: 2 s, the second device at 1 s
  p.SecondAfter = 0ns;
  auto start = Clock::now();
  auto [rtt, ok] = KnockFromClient(p);
  auto took = Clock::now() - start;
  EXPECT_FALSE(ok);
  EXPECT_EQ(rtt, 0ns);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2500ms);

  // Two throwaway devices, each with its own socket, each sending one handshake initiation
  // (type 1, 148 bytes); the second one second after the first.
  auto arrivals = (*silent)->Arrivals();
  std::map<uint16_t, Clock::time_point> first_from;
  for (const auto& a : arrivals) {
    EXPECT_EQ(a.first_byte, 1);
    EXPECT_EQ(a.size, 148u);
    first_from.try_emplace(a.from_port, a.at);
  }
  ASSERT_EQ(first_from.size(), 2u);
  auto t1 = std::min(first_from.begin()->second, std::next(first_from.begin())->second);
  auto t2 = std::max(first_from.begin()->second, std::next(first_from.begin())->second);
  EXPECT_LT(t1 - start, 200ms);
  EXPECT_GE(t2 - t1, 900ms);
  EXPECT_LT(t2 - t1, 1200ms);
}

TEST_F(LadderNetns, KnockAndBridgeSocketsCarryTheFirewallMark) {
  // Counts UDP leaving towards the node, and every marked UDP datagram (the knock through
  // the bridge goes to 127.0.0.1); TCP towards the node bridge.
  auto count = netns_testing::NftTable::Create(
      client_, "kbtldmark",
      "  counter wire { }\n"
      "  counter wire_marked { }\n"
      "  counter marked { }\n"
      "  counter tcp_out { }\n"
      "  counter tcp_marked { }\n"
      "  chain output_count {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    oifname != \"lo\" meta l4proto udp counter name wire\n"
      "    oifname != \"lo\" meta l4proto udp meta mark 30320 counter name wire_marked\n"
      "    meta l4proto udp meta mark 30320 counter name marked\n"
      "    tcp dport 8443 counter name tcp_out\n"
      "    tcp dport 8443 meta mark 30320 counter name tcp_marked\n"
      "  }");
  ASSERT_TRUE(count) << count.error().message();
  auto packets = [&](const char* name) { return count->CounterPackets(name).value_or(0); };
  // Without a mark the counter stays still: it tells marked sockets apart.
  auto unmarked = Params(NodeEndpoint(51820));
  unmarked.Sockets.Fwmark = 0;
  ASSERT_TRUE(KnockFromClient(unmarked).second);
  const uint64_t wire0 = packets("wire");
  EXPECT_GT(wire0, 0u);
  EXPECT_EQ(packets("marked"), 0u);

  ASSERT_TRUE(KnockFromClient(Params(NodeEndpoint(51820))).second);
  EXPECT_GT(packets("wire"), wire0);
  EXPECT_EQ(packets("wire_marked"), packets("wire") - wire0);
  const uint64_t marked = packets("marked");

  // The bridge opened through the prober marks its TCP socket with the prober's hook, and
  // the knock through it goes out from marked sockets as well.
  auto r = Make({51820});
  r.OnlyTLS = true;
  auto o = Run(r);
  ASSERT_TRUE(o.Answered) << o.ProbeReason() << " " << o.Detail;
  o.Link->Close();
  EXPECT_GT(packets("tcp_out"), 0u);
  EXPECT_EQ(packets("tcp_marked"), packets("tcp_out"));
  EXPECT_GT(packets("marked"), marked);
}

// ---- rounds over UDP ----

TEST_F(LadderNetns, RoundKnocksTheRememberedPortFirst) {
  memory_->RememberUDP(kNetKey, 51820);
  auto r = Make({4500, 443, 51820});
  auto o = Run(r);
  ASSERT_TRUE(o.Answered) << o.ProbeReason();
  EXPECT_EQ(o.Path, "wg");
  EXPECT_EQ(o.Port, 51820);
  EXPECT_EQ(o.Endpoint, NodeEndpoint(51820));
  EXPECT_EQ(o.Transport, "udp");
  EXPECT_EQ(o.Reason, "probe_pick");
  ASSERT_EQ(o.Trace.size(), 1u);
  EXPECT_EQ(o.Hits.size(), 1u);
  EXPECT_EQ(o.Hits[0].rfind("51820:", 0), 0u);
  EXPECT_TRUE(o.Misses.empty());
  EXPECT_LT(took_, kWindow);  // no window spent on a silent port
  EXPECT_TRUE(Contains(log_, "round on de-1: udp=[51820 4500 443] tls=true remembered_port=51820"))
      << log_.front();
  EXPECT_EQ(memory_->Get(kNetKey).port, 51820);
}

TEST_F(LadderNetns, RoundSkipsASilentPortAfterTheWindow) {
  auto r = Make({4500, 443, 51820});
  auto o = Run(r);
  ASSERT_TRUE(o.Answered) << o.ProbeReason();
  EXPECT_EQ(o.Port, 443);
  EXPECT_EQ(o.Endpoint, NodeEndpoint(443));
  EXPECT_EQ(o.Misses, std::vector<std::string>{"4500"});
  ASSERT_EQ(o.Trace.size(), 2u);
  EXPECT_EQ(o.Trace[0].Port, 4500);
  EXPECT_EQ(o.Trace[0].Result, "timeout");
  EXPECT_EQ(o.Trace[1].Result, "ok");
  EXPECT_GE(took_, kWindow);
  EXPECT_LT(took_, 2 * kWindow);
  EXPECT_TRUE(Contains(log_, "knock de-1:4500 [wg] → silence"));
  EXPECT_EQ(memory_->Get(kNetKey).port, 443);
  EXPECT_FALSE(memory_->Get(kNetKey).tls);
}

TEST_F(LadderNetns, ACancelledRoundKeepsTheMemoryAndTakesNoTlsStep) {
  DropUdp();
  memory_->RememberUDP(kNetKey, 443);
  const size_t accepted = node_bridge_->Accepted();
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(kWindow / 3);
    ctx.Cancel();
  });
  auto r = Make({443});
  auto o = Run(r, ctx);
  canceller.join();
  EXPECT_FALSE(o.Answered);
  EXPECT_LT(took_, kWindow);
  // The user gave up, the port did not go silent: nothing to forget, no bridge to open.
  EXPECT_EQ(memory_->Get(kNetKey).port, 443);
  EXPECT_EQ(node_bridge_->Accepted(), accepted);
  EXPECT_EQ(o.Detail, "");
  EXPECT_FALSE(Contains(log_, "tls path to de-1 failed"));
}

// ---- the TLS step ----

TEST_F(LadderNetns, UdpDroppedTakesTheTlsStepAndForgetsTheSilentPort) {
  DropUdp();
  memory_->RememberUDP(kNetKey, 443);
  auto r = Make({4500, 443, 51820});
  auto o = Run(r);
  ASSERT_TRUE(o.Answered) << o.ProbeReason() << " " << o.Detail;
  EXPECT_EQ(o.Misses, (std::vector<std::string>{"443", "4500", "51820"}));
  EXPECT_EQ(o.Path, "tls");
  EXPECT_EQ(o.Transport, "tcp");
  EXPECT_EQ(o.Port, kBridgePort);
  EXPECT_EQ(o.Reason, "tls_after_udp");
  ASSERT_TRUE(o.Link);
  EXPECT_EQ(o.Endpoint, o.Link->LocalAddr());
  ASSERT_EQ(o.Hits.size(), 1u);
  EXPECT_EQ(o.Hits[0].rfind("tls:", 0), 0u);
  ASSERT_EQ(o.Trace.size(), 4u);
  EXPECT_EQ(o.Trace[3].Path, "tls");
  EXPECT_EQ(o.Trace[3].Result, "ok");
  EXPECT_TRUE(Contains(log_, "tls path to de-1 opened in "));
  EXPECT_TRUE(Contains(log_, "knock de-1 [tls] → answered in "));
  // Every remembered port stayed silent: forgotten, then the bridge remembered.
  auto m = memory_->Get(kNetKey);
  EXPECT_EQ(m.port, 0);
  EXPECT_TRUE(m.tls);
  EXPECT_FALSE(o.Link->Done().Closed());
  o.Link->Close();
}

TEST_F(LadderNetns, TlsWorkedLastCutsTheRoundToOnePoint) {
  DropUdp();
  memory_->RememberUDP(kNetKey, 443);
  memory_->RememberTLS(kNetKey);
  auto r = Make({4500, 443, 51820});
  auto o = Run(r);
  ASSERT_TRUE(o.Answered) << o.ProbeReason() << " " << o.Detail;
  EXPECT_TRUE(
      Contains(log_, "round on de-1: udp=[443] tls=true remembered_port=443 tls_worked_last=true"));
  EXPECT_EQ(o.Misses, std::vector<std::string>{"443"});
  EXPECT_EQ(o.Path, "tls");
  EXPECT_EQ(o.Reason, "tls_remembered");
  EXPECT_LT(took_, 2 * kWindow);
  auto m = memory_->Get(kNetKey);
  EXPECT_EQ(m.port, 443);  // not forgotten after a cut
  EXPECT_TRUE(m.tls);
  o.Link->Close();

  // UDP comes back: the one point answers and the bridge is no longer what worked last.
  drop_ = {};
  log_.clear();
  auto again = Make({4500, 443, 51820});
  auto back = Run(again);
  ASSERT_TRUE(back.Answered) << back.ProbeReason();
  EXPECT_EQ(back.Path, "wg");
  EXPECT_EQ(back.Port, 443);
  EXPECT_FALSE(back.Link);
  m = memory_->Get(kNetKey);
  EXPECT_EQ(m.port, 443);
  EXPECT_FALSE(m.tls);
}

TEST_F(LadderNetns, PinRefusalRetriesOnceWithARefreshedCatalog) {
  // The catalog still pins a certificate the node no longer shows.
  std::vector<std::string> stages;
  const size_t before = node_bridge_->Clients().size();
  auto r = Make({51820});
  r.OnlyTLS = true;
  r.Node.tls->sha256 = node_bridge_->OtherPin();
  r.RefreshTLS = [&](const base::Context&, const std::string& stage) {
    stages.push_back(stage);
    return ladder::RefreshedTLS{r.Node.tls, r.Token, false};  // nothing new
  };
  auto o = Run(r);
  EXPECT_FALSE(o.Answered);
  EXPECT_EQ(o.Detail, "tls: pin");
  EXPECT_EQ(o.Misses, std::vector<std::string>{"tls"});
  ASSERT_EQ(o.Trace.size(), 1u);
  EXPECT_EQ(o.Trace[0].Result, "error");
  EXPECT_EQ(stages, std::vector<std::string>{"pin"});
  EXPECT_TRUE(Contains(log_, "failed at stage=pin"));
  EXPECT_TRUE(Contains(log_, "tls path: nothing changed after the pin refresh → the step failed"));
  // The token never went to a node whose certificate was refused.
  EXPECT_EQ(node_bridge_->Clients().size(), before);

  // The refreshed catalog carries the node's pin: one retry, and it works.
  stages.clear();
  log_.clear();
  auto fixed = Make({51820});
  fixed.OnlyTLS = true;
  fixed.Node.tls->sha256 = node_bridge_->OtherPin();
  fixed.RefreshTLS = [&](const base::Context&, const std::string& stage) {
    stages.push_back(stage);
    catalog::TLSEntry e = *fixed.Node.tls;
    e.sha256 = node_bridge_->Pin();
    return ladder::RefreshedTLS{e, fixed.Token, true};
  };
  auto ok = Run(fixed);
  ASSERT_TRUE(ok.Answered) << ok.Detail;
  EXPECT_EQ(stages, std::vector<std::string>{"pin"});
  EXPECT_TRUE(Contains(log_, "tls path: retrying once with refreshed catalog"));
  EXPECT_EQ(ok.Detail, "");
  ok.Link->Close();
}

TEST_F(LadderNetns, UpgradeRefusalRetriesOnceAfterANewGrant) {
  struct Case {
    const char* name;
    bool new_grant_valid;  // the service's new grant is one the node accepts
    bool answered;
    size_t upgrades;  // upgrade requests the node saw
    std::string detail;
  };
  const Case cases[] = {
      {"new grant works", true, true, 2, ""},
      {"new grant refused too: no second retry", false, false, 2, "tls: upgrade 401"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = node_bridge_->Clients().size();
    const std::string fresh = "grant-new-" + std::to_string(++n);
    int refreshes = 0;
    auto r = Make({51820}, "grant-stale");
    r.OnlyTLS = true;
    r.RefreshTLS = [&](const base::Context&, const std::string& stage) {
      EXPECT_EQ(stage, "upgrade");
      ++refreshes;
      if (c.new_grant_valid) GrantToken(fresh);
      return ladder::RefreshedTLS{r.Node.tls, fresh, true};
    };
    auto o = Run(r);
    EXPECT_EQ(o.Answered, c.answered) << o.Detail;
    EXPECT_EQ(o.Detail, c.detail);
    EXPECT_EQ(refreshes, 1);
    auto clients = node_bridge_->Clients();
    ASSERT_EQ(clients.size() - before, c.upgrades);
    EXPECT_NE(clients[before].request.find("Authorization: Bearer grant-stale\r\n"),
              std::string::npos);
    EXPECT_NE(clients[before + 1].request.find("Authorization: Bearer " + fresh + "\r\n"),
              std::string::npos);
    if (o.Link) o.Link->Close();
  }

  // A refresh that brings the same token: the step fails at once.
  log_.clear();
  int refreshes = 0;
  const size_t before = node_bridge_->Clients().size();
  auto r = Make({51820}, "grant-stale");
  r.OnlyTLS = true;
  r.RefreshTLS = [&](const base::Context&, const std::string&) {
    ++refreshes;
    return ladder::RefreshedTLS{r.Node.tls, r.Token, false};
  };
  auto o = Run(r);
  EXPECT_FALSE(o.Answered);
  EXPECT_EQ(o.Detail, "tls: upgrade 401");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(node_bridge_->Clients().size() - before, 1u);
  EXPECT_TRUE(Contains(log_, "T4R-174: tls path to de-1 failed at stage=upgrade after "));
}

TEST_F(LadderNetns, AKnockDevicesFreedPortDoesNotReachTheNodeThroughTheBridge) {
  RecordingProber rec(prober_);
  auto r = Make({51820});
  r.OnlyTLS = true;
  r.Prober = &rec;
  auto o = Run(r);
  ASSERT_TRUE(o.Answered) << o.Detail;
  auto ports = rec.Ports();
  ASSERT_FALSE(ports.empty());
  const std::string stats = o.Link->Stats();

  // Another process binds the port the throwaway device left and sends first.
  ScopedNetns in(client_);
  ASSERT_TRUE(in.ok());
  ladder::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(ports.front());
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const auto colon = o.Endpoint.rfind(':');
  sa.sin_port = htons(static_cast<uint16_t>(std::stoul(o.Endpoint.substr(colon + 1))));
  const char junk[] = "not a WireGuard device";
  ASSERT_GT(::sendto(fd.Get(), junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(o.Link->Stats(), stats);
  o.Link->Close();
}

TEST_F(LadderNetns, AKnockThroughASlowBridgeKeepsTheFirstDevicesAnswer) {
  // A second node bridge whose way to the node holds every answer for 1.3 s: the second
  // throwaway device has started (at 1 s) before the first one's answer comes back.
  auto slow = ladder_testing::SlowRelay::Start(node_, "127.0.0.1", 4444, "127.0.0.1:51820", 1300ms);
  ASSERT_TRUE(slow) << slow.error().message();
  std::unique_ptr<testbed::NodeBridge> far;
  {
    ScopedNetns in(node_);
    ASSERT_TRUE(in.ok());
    testbed::NodeBridgeOptions o;
    o.listen = NodeEndpoint(kBridgePort + 1);
    o.node_udp = "127.0.0.1:4444";
    auto nb = testbed::NodeBridge::Start(o);
    ASSERT_TRUE(nb) << nb.error().message();
    far = std::move(*nb);
  }
  prober_.Window = 0ns;  // the engine's own: 2 s, the second device at 1 s
  prober_.SecondAfter = 0ns;
  auto r = Make({51820});
  r.OnlyTLS = true;
  r.Node.tls = catalog::TLSEntry{kNodeAddr, kBridgePort + 1, far->Pin()};
  auto o = Run(r);
  ASSERT_TRUE(o.Answered) << o.ProbeReason();
  ASSERT_EQ(o.Hits.size(), 1u);
  const int64_t ms = std::stoll(o.Hits[0].substr(4));
  EXPECT_GE(ms, 1300);
  EXPECT_LT(ms, 1700);
  o.Link->Close();
}

// ---- hostile node bytes behind an open bridge ----

TEST_F(LadderNetns, HostileNodeBytesEndTheTlsStepWithinItsTime) {
  using testbed::FrameHeader;
  using testbed::Script;
  struct Case {
    const char* name;
    Script script;
    bool answered;
  };
  Script split;
  split.record_size = 1;  // every relayed frame one byte per TLS record
  Script huge;
  huge.after_upgrade = FrameHeader(0x82, uint64_t{1} << 63);
  huge.then = Script::Then::kHold;
  Script truncated;
  truncated.after_upgrade = FrameHeader(0x82, 100) + "0123";
  truncated.then = Script::Then::kHold;
  Script closed;
  closed.after_upgrade = FrameHeader(0x82, 100) + "0123456789";
  closed.then = Script::Then::kCloseNotify;
  const Case cases[] = {
      {"a frame split across many TLS records", split, true},
      {"a length of 2^63", huge, false},
      {"a truncated frame, then silence", truncated, false},
      {"a close in the middle of a frame", closed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    node_bridge_->SetScript(c.script);
    auto r = Make({51820});
    r.OnlyTLS = true;
    auto o = Run(r);
    EXPECT_EQ(o.Answered, c.answered) << o.ProbeReason();
    EXPECT_LT(took_, kWindow + 1s);
    if (c.answered) {
      ASSERT_TRUE(o.Link);
      o.Link->Close();
      continue;
    }
    EXPECT_FALSE(o.Link);
    EXPECT_EQ(o.Misses, std::vector<std::string>{"tls"});
    ASSERT_EQ(o.Trace.size(), 1u);
    EXPECT_EQ(o.Trace[0].Result, "timeout");
    EXPECT_TRUE(Contains(log_, "knock de-1 [tls] → silence through an open bridge (local→node="));
  }

  // A node that takes the upgrade request and never answers: the round ends with its
  // context, and no refresh is tried once the context is over.
  Script hold;
  hold.hold_request = true;
  node_bridge_->SetScript(hold);
  bool refreshed = false;
  auto r = Make({51820});
  r.OnlyTLS = true;
  r.RefreshTLS = [&](const base::Context&, const std::string&) {
    refreshed = true;
    return ladder::RefreshedTLS{};
  };
  auto o = Run(r, base::Context::Background().WithTimeout(400ms));
  EXPECT_FALSE(o.Answered);
  EXPECT_LT(took_, 900ms);
  EXPECT_EQ(o.Detail.rfind("tls: upgrade", 0), 0u) << o.Detail;
  EXPECT_FALSE(refreshed);
}

// ---- a session of our own device over the ladder's bridge ----

TEST_F(LadderNetns, OurDeviceCarriesASessionThroughTheLaddersBridge) {
  DropUdp();
  auto r = Make({51820});
  auto o = Run(r);
  ASSERT_TRUE(o.Answered) << o.ProbeReason() << " " << o.Detail;
  ASSERT_EQ(o.Path, "tls");
  std::shared_ptr<ladder::Link> link = o.Link;

  netns_testing::OurNodeSpec spec;
  spec.ifname = netns_testing::UniqueIfName("kld");
  spec.tunnel_addr = "100.64.0.2/24";
  spec.config = "private_key=" + client_keys_.PrivateHex() +
                "\npublic_key=" + node_keys_.PublicHex() + "\nendpoint=" + o.Endpoint +
                "\nallowed_ip=100.64.0.1/32\n";
  auto dev = netns_testing::OurNode::Start(client_, spec);
  ASSERT_TRUE(dev) << dev.error().message();
  // Only our device's own socket may use the bridge.
  const std::string port = (*dev)->GetValue("", "listen_port");
  ASSERT_FALSE(port.empty());
  link->AllowLocalPort(static_cast<uint16_t>(std::stoul(port)));

  ASSERT_TRUE(netns_testing::Ping(client_, "100.64.0.1", 5)) << link->Stats();
  auto hs = wg_node_.LatestHandshake(client_keys_.public_b64);
  ASSERT_TRUE(hs);
  EXPECT_GT(*hs, 0);
  EXPECT_NE((*dev)->GetValue(node_keys_.PublicHex(), "last_handshake_time_sec"), "0");

  auto up = netns_testing::Iperf(node_, "100.64.0.1", client_, 2);
  ASSERT_TRUE(up) << up.error().message();
  auto down = netns_testing::Iperf(node_, "100.64.0.1", client_, 2, true);
  ASSERT_TRUE(down) << down.error().message();
  std::printf(
      "TCP over our WireGuard device over the ladder's bridge: up %.1f Mbit/s, down %.1f Mbit/s\n",
      up->bits_per_second / 1e6, down->bits_per_second / 1e6);
  EXPECT_GT(up->bits_per_second, 1e6);
  EXPECT_GT(down->bits_per_second, 1e6);
  EXPECT_FALSE(link->Done().Closed()) << (link->Err() ? link->Err()->message() : "");
  (*dev)->Close();
  link->Close();
}

}  // namespace
}  // namespace kelbo
