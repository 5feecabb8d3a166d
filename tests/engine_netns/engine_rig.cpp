/*
 * Builds a small network for engine tests: a client namespace joined by veth pairs to two
 * WireGuard node namespaces, with the API double listening in the first. Build must come first,
 * since StartEngine takes its network id, URL and keys from the double; Connect then needs an
 * engine. Connect and Disconnect run on a thread inside the client namespace, where the OpenTUN
 * hook makes the interface. The double's grant callback adds the engine's key to the nodes, and
 * the engine's log gathers under a mutex for the tests to search.
 */
#include "tests/engine_netns/engine_rig.h"

#include "kelbo-engine/base/random.h"
#include "kelbo-engine/identity/identity.h"
#include "kelbo-engine/wireguard/tun_linux.h"

namespace kelbo::core::engine_rig {

namespace nt = netns_testing;

namespace {

// The interface as the daemon's glue hands it over: a read that fails because the link went
// away is reported to the engine as a lost interface.
class WatchedTun : public wireguard::Tun {
 public:
  WatchedTun(std::shared_ptr<wireguard::Tun> inner, std::function<void(const std::string&)> lost)
      : inner_(std::move(inner)), lost_(std::move(lost)) {}
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    auto r = inner_->Read(bufs, sizes, offset);
    // A failed read still goes back to the caller. The callback fires once at most, and not after
    // Close, because an ordinary shutdown also makes reads fail.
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
    // Set before the inner close, so a read woken by it already sees the flag and reports no loss.
    closed_ = true;
    return inner_->Close();
  }

 private:
  std::shared_ptr<wireguard::Tun> inner_;
  std::function<void(const std::string&)> lost_;
  std::atomic<bool> closed_{false}, reported_{false};
};

}  // namespace

EngineRig::~EngineRig() { Stop(); }

base::Status EngineRig::Build(int ready_sec) {
  auto c = nt::Netns::Create("enc");
  if (!c) return std::unexpected(c.error());
  client = std::move(*c);
  if (auto st = AddNode(node_a, "ena", "192.0.2"); !st) return st;
  if (auto st = AddNode(node_b, "enb", "198.51.100"); !st) return st;
  {
    // A socket belongs to the namespace its thread is in when it is made, so the double has to
    // start inside this scope to listen on the node's address.
    nt::ScopedNetns in(node_a.ns);
    if (!in.ok()) return base::Fail("cannot enter the node namespace");
    testbed::ApiDoubleOptions o;
    o.network_id = "net-engine";
    o.listen_address = node_a.address;
    auto d = testbed::ApiDouble::Start(o);
    if (!d) return std::unexpected(d.error());
    dbl = std::move(*d);
  }
  SetReadySec(ready_sec);
  // Both nodes get the peer, whichever one the engine picks. The flag is read at each grant, so a
  // test can turn it off between connects to get a node that doesn't know the key.
  dbl->OnGrant([this](const testbed::Grant& g) {
    if (!add_peers) return;
    for (Node* n : {&node_a, &node_b}) {
      (void)n->wg.Set({"peer", g.tunnel_public_key, "allowed-ips", g.tunnel_ip + "/32"});
    }
  });
  if (auto st = SetCatalog(1, {SpecOf(node_a, "de-1"), SpecOf(node_b, "de-2")}); !st) return st;
  tun_name = nt::UniqueIfName("kel");
  dir = std::filesystem::temp_directory_path() / ("kelbo-enetns-" + base::RandomHex(6));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("cannot make " + dir.string() + ": " + ec.message());
  return {};
}

// The engine disconnects while the nodes and the double are still up, so its teardown can reach
// them. A second call, as from the destructor after TearDown, finds nothing left to stop, and the
// empty path skips the removal.
void EngineRig::Stop() {
  if (engine) {
    Disconnect("test-end");
    engine.reset();
  }
  for (Node* n : {&node_a, &node_b}) {
    n->bridge.reset();
    n->dns.reset();
    n->wg.Stop();
  }
  dbl.reset();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    dir.clear();
  }
}

base::Status EngineRig::AddNode(Node& n, const std::string& tag, const std::string& net) {
  auto ns = nt::Netns::Create(tag);
  if (!ns) return std::unexpected(ns.error());
  n.ns = std::move(*ns);
  n.address = net + ".2";
  nt::VethSpec v = nt::VethSpec::Addresses(net + ".1/24", net + ".2/24");
  v.name_a = nt::UniqueIfName("vc");
  if (auto st = nt::ConnectVeth(client, n.ns, v); !st) return st;
  auto k = nt::GenerateKeyPair();
  if (!k) return std::unexpected(k.error());
  n.keys = *k;
  nt::WgNodeSpec spec;
  spec.keys = *k;
  spec.listen_port = kNodeWgPort;
  spec.tunnel_addr = std::string(kResolver) + "/24";
  auto wg = nt::WireguardGoNode::Start(n.ns, spec);
  if (!wg) return std::unexpected(wg.error());
  n.wg = std::move(*wg);
  auto dns = nt::DnsAnswerer::Start(n.ns, kResolver);
  if (!dns) return std::unexpected(dns.error());
  n.dns = std::move(*dns);
  return {};
}

// Call it before SpecOf, which lists a TLS endpoint only for a node that already has its bridge.
base::Status EngineRig::AddBridge(Node& n) {
  nt::ScopedNetns in(n.ns);
  if (!in.ok()) return base::Fail("cannot enter the node namespace");
  testbed::NodeBridgeOptions o;
  o.listen = n.address + ":" + std::to_string(kNodeTlsPort);
  o.node_udp = "127.0.0.1:" + std::to_string(kNodeWgPort);
  auto b = testbed::NodeBridge::Start(o);
  if (!b) return std::unexpected(b.error());
  n.bridge = std::move(*b);
  return {};
}

base::Result<nt::NftTable> EngineRig::DropNodeUdp(const Node& n) {
  return nt::NftTable::Create(n.ns, "kbtengdrop",
                              "  chain in { type filter hook input priority -10; policy accept;\n"
                              "    iifname != \"lo\" udp dport " +
                                  std::to_string(kNodeWgPort) + " drop\n  }");
}

testbed::NodeSpec EngineRig::SpecOf(const Node& n, const std::string& id) const {
  testbed::NodeSpec s;
  s.id = id;
  s.public_key = n.keys.public_b64;
  s.country_iso = "de";
  s.city = "City-" + id;
  s.entry_points = {{n.address, kNodeWgPort, "wg", "udp"}};
  if (n.bridge) s.tls = testbed::TlsSpec{n.address, n.bridge->Port(), n.bridge->Pin()};
  return s;
}

base::Status EngineRig::SetCatalog(int64_t version, std::vector<testbed::NodeSpec> nodes) {
  testbed::CatalogSpec spec;
  spec.version = version;
  spec.nodes = std::move(nodes);
  spec.path_policy = base::Json{{"probe", {{"window_sec", 3}}}};
  return dbl->SetCatalog(spec);
}

void EngineRig::SetReadySec(int ready_sec) {
  testbed::GrantSettings gs;
  gs.dns = {kResolver};
  gs.ready_sec = ready_sec;
  dbl->SetGrantSettings(gs);
}

// Joins before returning, so callers may capture locals by reference, and the calling thread keeps
// its own namespace.
void EngineRig::InClient(const std::function<void()>& fn) const {
  nt::NsThread t(client, fn);
  t.Join();
}

// The state directory is kept, so a new engine finds what an earlier one stored unless
// ResetStateDir ran in between. Log lines also carry over from one engine to the next.
base::Result<std::shared_ptr<Engine>> EngineRig::StartEngine(
    const std::function<void(Config&)>& tweak) {
  engine.reset();
  Config c;
  c.StateDir = dir;
  c.NetworkID = dbl->NetworkId();
  c.APIBase = dbl->BaseUrl();
  c.TrustRoots = dbl->TrustRootsBase64();
  c.Platform = "linux";
  c.AppVersion = "1.0.0";
  c.OSVersion = "linux/test";
  c.Build = "netns";
  c.TenantKey = dbl->TenantPrivateKey();
  c.Secrets = std::make_shared<identity::FileStore>(dir / "identity.bin");
  c.ProbeName = "probe.kelbo.test";
  c.Hooks.OpenTUN = [this](const TunSettings& s) -> base::Result<std::shared_ptr<wireguard::Tun>> {
    // The daemon's glue does this and more (routes, DNS, kill switch); it is tested apart.
    (void)client.Ip({"link", "del", tun_name});
    // CreateTun is given no namespace, so the device lands in that of the calling thread; this is
    // why connects go through InClient.
    auto tun = wireguard::CreateTun(tun_name, s.MTU);
    if (!tun) return std::unexpected(tun.error());
    // The order matters: the kernel refuses a route through a link that is still down.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"addr", "add", s.Address + "/32", "dev", tun_name},
             {"link", "set", tun_name, "up"},
             {"route", "add", "100.64.0.0/24", "dev", tun_name}}) {
      if (auto r = client.Ip(args); !r) {
        (*tun)->Close();
        return std::unexpected(r.error());
      }
    }
    // The engine is looked up when the hook runs, after StartEngine has stored it. A weak pointer
    // keeps the interface from holding its own engine alive.
    std::weak_ptr<Engine> weak = engine;
    return std::shared_ptr<wireguard::Tun>(
        std::make_shared<WatchedTun>(*tun, [weak](const std::string& why) {
          if (auto e = weak.lock()) e->TunnelLost(why);
        }));
  };
  c.Log = logx::Logger([this](logx::Level, const std::string& t) {
    std::lock_guard lk(log_mu_);
    log_.push_back(t);
  });
  c.Parts.ExtraCAPem = dbl->CaPem();
  // Runs last, so a test can override any setting made above.
  if (tweak) tweak(c);
  auto e = Engine::New(std::move(c));
  if (!e) return std::unexpected(e.error());
  engine = *e;
  return engine;
}

base::Status EngineRig::Connect(Request req) {
  if (!engine) return base::Fail("no engine");
  base::Status st;
  InClient([&] { st = engine->Connect(base::Context::Background(), req); });
  return st;
}

void EngineRig::Disconnect(const std::string& reason) {
  if (!engine) return;
  InClient([&] { engine->Disconnect(reason); });
}

void EngineRig::ResetStateDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
}

std::vector<std::string> EngineRig::LogLines() {
  std::lock_guard lk(log_mu_);
  return log_;
}

bool EngineRig::Logged(const std::string& prefix) {
  std::lock_guard lk(log_mu_);
  for (const auto& l : log_) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

std::string EngineRig::LogText() {
  std::lock_guard lk(log_mu_);
  std::string s;
  for (const auto& l : log_) s += l + "\n";
  return s;
}

}  // namespace kelbo::core::engine_rig
