// The connect pipeline end to end with the engine's real parts: its HTTPS client against the
// API double, its knock prober and in-process WireGuard tunnel on a real TUN device in a
// client namespace, and wireguard-go nodes (one behind the node-side TLS bridge) in node
// namespaces. Each failure outcome comes from a real cause.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/core/session.h"
#include "kelbo-engine/identity/identity.h"
#include "kelbo-engine/wireguard/tun_linux.h"
#include "testbed/api/api_double.h"
#include "testbed/bridge/node_bridge.h"
#include "tests/netns/netns.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"

namespace kelbo::core {
namespace {

namespace nt = netns_testing;
using namespace std::chrono_literals;

constexpr const char* kResolver = "100.64.0.1";

// The interface as the daemon's glue hands it over: a read that fails because the link went
// away is reported to the engine as a lost interface.
class WatchedTun : public wireguard::Tun {
 public:
  WatchedTun(std::shared_ptr<wireguard::Tun> inner, std::function<void(const std::string&)> lost)
      : inner_(std::move(inner)), lost_(std::move(lost)) {}
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    auto r = inner_->Read(bufs, sizes, offset);
    if (!r && !closed_ && !reported_.exchange(true)) lost_(r.error().message());
    return r;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  int BatchSize() const override { return inner_->BatchSize(); }
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  wireguard::Channel<wireguard::TunEvent>& Events() override { return inner_->Events(); }
  base::Status Close() override {
    closed_ = true;
    return inner_->Close();
  }

 private:
  std::shared_ptr<wireguard::Tun> inner_;
  std::function<void(const std::string&)> lost_;
  std::atomic<bool> closed_{false}, reported_{false};
};

// A node: its namespace joined to the client by a veth, a wireguard-go device with the
// resolver's address, optionally a DNS answerer and a TLS bridge in front of it.
struct Node {
  nt::Netns ns;
  nt::WgKeyPair keys;
  nt::WireguardGoNode wg;
  std::unique_ptr<nt::DnsAnswerer> dns;
  std::unique_ptr<testbed::NodeBridge> bridge;
  std::string address;  // on the veth
};

class EngineNetns : public ::testing::Test {
 public:
  void SetUp() override {
    if (!nt::Available()) GTEST_SKIP() << "needs root and network namespaces";
    auto c = nt::Netns::Create("enc");
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    AddNode(node_a_, "ena", "192.0.2");
    AddNode(node_b_, "enb", "198.51.100");
    {
      nt::ScopedNetns in(node_a_.ns);
      ASSERT_TRUE(in.ok());
      testbed::ApiDoubleOptions o;
      o.network_id = "net-engine";
      o.listen_address = node_a_.address;
      auto d = testbed::ApiDouble::Start(o);
      ASSERT_TRUE(d) << d.error().message();
      dbl_ = std::move(*d);
    }
    testbed::GrantSettings gs;
    gs.dns = {kResolver};
    gs.ready_sec = 20;
    dbl_->SetGrantSettings(gs);
    // Granting access puts the device's tunnel key on every node, as the service would.
    dbl_->OnGrant([this](const testbed::Grant& g) {
      if (!add_peers_) return;
      for (Node* n : {&node_a_, &node_b_}) {
        (void)n->wg.Set({"peer", g.tunnel_public_key, "allowed-ips", g.tunnel_ip + "/32"});
      }
    });
    SetCatalog(1, {NodeSpecOf(node_a_, "de-1"), NodeSpecOf(node_b_, "de-2")});
    tun_name_ = nt::UniqueIfName("kel");
    dir_ = std::filesystem::temp_directory_path() / ("kelbo-enetns-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    if (engine_) {
      InClient([&] { engine_->Disconnect("test-end"); });
      engine_.reset();
    }
    for (Node* n : {&node_a_, &node_b_}) {
      if (n->bridge) n->bridge.reset();
      n->dns.reset();
      n->wg.Stop();
    }
    dbl_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void AddNode(Node& n, const std::string& tag, const std::string& net) {
    auto ns = nt::Netns::Create(tag);
    ASSERT_TRUE(ns) << ns.error().message();
    n.ns = std::move(*ns);
    n.address = net + ".2";
    nt::VethSpec v = nt::VethSpec::Addresses(net + ".1/24", net + ".2/24");
    v.name_a = nt::UniqueIfName("vc");
    ASSERT_TRUE(nt::ConnectVeth(client_, n.ns, v));
    auto k = nt::GenerateKeyPair();
    ASSERT_TRUE(k);
    n.keys = *k;
    nt::WgNodeSpec spec;
    spec.keys = *k;
    spec.listen_port = 51820;
    spec.tunnel_addr = std::string(kResolver) + "/24";
    auto wg = nt::WireguardGoNode::Start(n.ns, spec);
    ASSERT_TRUE(wg) << wg.error().message();
    n.wg = std::move(*wg);
    auto dns = nt::DnsAnswerer::Start(n.ns, kResolver);
    ASSERT_TRUE(dns) << dns.error().message();
    n.dns = std::move(*dns);
  }

  testbed::NodeSpec NodeSpecOf(const Node& n, const std::string& id) {
    testbed::NodeSpec s;
    s.id = id;
    s.public_key = n.keys.public_b64;
    s.country_iso = "de";
    s.city = "City-" + id;
    s.entry_points = {{n.address, 51820, "wg", "udp"}};
    if (n.bridge) s.tls = testbed::TlsSpec{n.address, n.bridge->Port(), n.bridge->Pin()};
    return s;
  }

  void SetCatalog(int64_t version, std::vector<testbed::NodeSpec> nodes) {
    testbed::CatalogSpec spec;
    spec.version = version;
    spec.nodes = std::move(nodes);
    spec.path_policy = base::Json{{"probe", {{"window_sec", 3}}}};
    ASSERT_TRUE(dbl_->SetCatalog(spec));
  }

  // Runs `fn` on a thread of the client namespace, where the engine's sockets and the tasks
  // it starts belong.
  void InClient(const std::function<void()>& fn) {
    nt::NsThread t(client_, fn);
    t.Join();
  }

  std::shared_ptr<Engine> Start() {
    Config c;
    c.StateDir = dir_;
    c.NetworkID = dbl_->NetworkId();
    c.APIBase = dbl_->BaseUrl();
    c.TrustRoots = dbl_->TrustRootsBase64();
    c.Platform = "linux";
    c.AppVersion = "1.0.0";
    c.OSVersion = "linux/test";
    c.Build = "netns";
    c.TenantKey = dbl_->TenantPrivateKey();
    c.Secrets = std::make_shared<identity::FileStore>(dir_ / "identity.bin");
    c.ProbeName = "probe.kelbo.test";
    c.Hooks.OpenTUN = [this](const TunSettings& s) -> base::Result<std::shared_ptr<wireguard::Tun>> {
      // The daemon's glue does this and more (routes, DNS, kill switch); it is tested apart.
      (void)client_.Ip({"link", "del", tun_name_});
      auto tun = wireguard::CreateTun(tun_name_, s.MTU);
      if (!tun) return std::unexpected(tun.error());
      for (const auto& args : std::vector<std::vector<std::string>>{
               {"addr", "add", s.Address + "/32", "dev", tun_name_},
               {"link", "set", tun_name_, "up"},
               {"route", "add", "100.64.0.0/24", "dev", tun_name_}}) {
        if (auto r = client_.Ip(args); !r) {
          (*tun)->Close();
          return std::unexpected(r.error());
        }
      }
      std::weak_ptr<Engine> weak = engine_;
      return std::shared_ptr<wireguard::Tun>(
          std::make_shared<WatchedTun>(*tun, [weak](const std::string& why) {
            if (auto e = weak.lock()) e->TunnelLost(why);
          }));
    };
    c.Log = logx::Logger([this](logx::Level, const std::string& t) {
      std::lock_guard lk(log_mu_);
      log_.push_back(t);
    });
    c.Parts.ExtraCAPem = dbl_->CaPem();
    auto e = Engine::New(std::move(c));
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    engine_ = *e;
    return engine_;
  }

  base::Status Connect(Request req = Request{"DE", "", false, false, "", false}) {
    base::Status st;
    InClient([&] { st = engine_->Connect(base::Context::Background(), req); });
    return st;
  }

  std::string Outcome(const base::Status& st) {
    if (st) return "connected";
    auto f = AsFailure(st.error());
    return f ? f->outcome : st.error().message();
  }

  bool Logged(const std::string& prefix) {
    std::lock_guard lk(log_mu_);
    for (const auto& l : log_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  std::string LogText() {
    std::lock_guard lk(log_mu_);
    std::string s;
    for (const auto& l : log_) s += l + "\n";
    return s;
  }

  // The lines the double received, parsed, and whether every line id came once.
  std::vector<base::Json> Received(bool* unique = nullptr) {
    std::vector<base::Json> out;
    std::set<std::string> ids;
    bool once = true;
    for (const auto& l : dbl_->TelemetryLines()) {
      once = ids.insert(l.line_id).second && once;
      if (auto j = base::ParseJson(l.json)) out.push_back(*j);
    }
    if (unique) *unique = once;
    return out;
  }

  nt::Netns client_;
  Node node_a_, node_b_;
  std::unique_ptr<testbed::ApiDouble> dbl_;
  std::atomic<bool> add_peers_{true};
  nt::NftTable silent_;
  std::string tun_name_;
  std::filesystem::path dir_;
  std::shared_ptr<Engine> engine_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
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
  EXPECT_TRUE(nt::Ping(client_, kResolver, 3)) << LogText();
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
  {
    nt::ScopedNetns in(node_a_.ns);
    testbed::NodeBridgeOptions o;
    o.listen = node_a_.address + ":8443";
    o.node_udp = "127.0.0.1:51820";
    auto b = testbed::NodeBridge::Start(o);
    ASSERT_TRUE(b) << b.error().message();
    node_a_.bridge = std::move(*b);
  }
  SetCatalog(2, {NodeSpecOf(node_a_, "de-1")});
  auto drop = nt::NftTable::Create(node_a_.ns, "kbtengdrop",
                                    "  chain in { type filter hook input priority -10; policy accept;\n"
                                    "    iifname != \"lo\" udp dport 51820 drop\n  }");
  ASSERT_TRUE(drop) << drop.error().message();
  auto e = Start();
  auto st = Connect();
  ASSERT_TRUE(st) << st.error().message() << "\n" << LogText();
  EXPECT_EQ(e->State().path, "tls");
  EXPECT_TRUE(nt::Ping(client_, kResolver, 3)) << LogText();
}

// Every failure outcome from a real cause.
TEST_F(EngineNetns, FailureOutcomesFromRealCauses) {
  struct Case {
    std::string name;
    std::function<void(EngineNetns&)> cause;
    std::string outcome;
  } cases[] = {
      {"no resolver",
       [](EngineNetns& f) { f.node_a_.dns.reset(); },
       "K_DNS_INSIDE_TUNNEL_FAILED"},
      {"silent after handshake",
       [](EngineNetns& f) {
         auto t = nt::NftTable::Create(f.node_a_.ns, "kbtengsilent",
                                       "  chain in { type filter hook input priority -10; "
                                       "policy accept;\n    iifname \"" +
                                           f.node_a_.wg.ifname() + "\" drop\n  }");
         ASSERT_TRUE(t) << t.error().message();
         f.silent_ = std::move(*t);
       },
       "K_NO_DATA_AFTER_HANDSHAKE"},
      {"node without our peer", [](EngineNetns& f) { f.add_peers_ = false; },
       "N_ALL_UDP_EXHAUSTED"},
      {"API down", [](EngineNetns& f) { f.dbl_->StopListening(); }, "A_API_UNREACHABLE"},
  };
  testbed::GrantSettings gs;
  gs.dns = {kResolver};
  gs.ready_sec = 3;
  dbl_->SetGrantSettings(gs);
  SetCatalog(3, {NodeSpecOf(node_a_, "de-1")});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cause(*this);
    auto e = Start();
    auto st = Connect();
    EXPECT_EQ(Outcome(st), c.outcome) << LogText();
    EXPECT_EQ(e->State().phase, "failed");
    EXPECT_FALSE(e->running());
    if (dbl_->Listening()) {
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
    engine_.reset();
    // Undo the cause for the next case.
    silent_ = nt::NftTable();
    add_peers_ = true;
    if (!node_a_.dns) {
      auto dns = nt::DnsAnswerer::Start(node_a_.ns, kResolver);
      ASSERT_TRUE(dns);
      node_a_.dns = std::move(*dns);
    }
    if (!dbl_->Listening()) {
      ASSERT_TRUE(dbl_->ResumeListening());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
  }
}

// With the API down, a cached grant with time left still connects.
TEST_F(EngineNetns, ApiDownWithACachedGrantConnects) {
  auto e = Start();
  ASSERT_TRUE(Connect()) << LogText();
  InClient([&] { e->Disconnect("user"); });
  dbl_->StopListening();
  auto st = Connect();
  EXPECT_TRUE(st) << st.error().message() << "\n" << LogText();
  EXPECT_TRUE(Logged("T4R-174: access unreachable ("));
  EXPECT_TRUE(nt::Ping(client_, kResolver, 3));
}

// A node that left the catalog: the next tick moves the tunnel to the other node, where the
// traffic goes on.
TEST_F(EngineNetns, NodeGoneFromTheCatalogMovesToAnotherNode) {
  auto e = Start();
  ASSERT_TRUE(Connect()) << LogText();
  const std::string first = e->State().node_id;
  Node& other = first == "de-1" ? node_b_ : node_a_;
  SetCatalog(4, {NodeSpecOf(other, first == "de-1" ? "de-2" : "de-1")});
  InClient([&] { e->running()->checkCatalog(base::Context::Background(), "test"); });
  for (int i = 0; i < 200 && e->State().node_id == first; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(e->State().node_id, first) << LogText();
  EXPECT_EQ(e->State().phase, "connected");
  EXPECT_TRUE(Logged("watchdog: recovered on "));
  EXPECT_TRUE(nt::Ping(client_, kResolver, 5)) << LogText();
  auto hs = other.wg.LatestHandshake(dbl_->Grants().back().tunnel_public_key);
  ASSERT_TRUE(hs);
  EXPECT_GT(*hs, 0);
}

// Deleting the interface under an established session ends it as failed.
TEST_F(EngineNetns, DeletedInterfaceEndsTheSession) {
  auto e = Start();
  ASSERT_TRUE(Connect()) << LogText();
  ASSERT_TRUE(client_.Ip({"link", "del", tun_name_}));
  for (int i = 0; i < 100 && e->State().phase != "failed"; ++i) std::this_thread::sleep_for(50ms);
  auto s = e->State();
  ASSERT_EQ(s.phase, "failed") << LogText();
  EXPECT_EQ(s.failure->outcome, "S_EXTENSION_KILLED");
  EXPECT_TRUE(s.failure->text.starts_with("tunnel interface lost: ")) << s.failure->text;
}

}  // namespace
}  // namespace kelbo::core
