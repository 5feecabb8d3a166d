/*
 * Builds a small internet from network namespaces: a client, a middle namespace holding the shared
 * services, and one namespace per node with WireGuard, NAT, a resolver and a TLS bridge.
 * Testbed::Start runs its steps in a fixed order because each uses what the earlier ones left,
 * such as addresses for servers and finished nodes for the catalog. After that the API double
 * drives the nodes: a change of grants reaches OnGrants, which updates the WireGuard peers, while
 * the bridges ask Authorize about tokens. Impl owns all of it, and its Stop takes down a partial
 * start as well as a full one.
 */
#include "testbed/service/testbed.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "testbed/bridge/node_bridge.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"

namespace kelbo::testbed {

namespace nt = netns_testing;

namespace {

constexpr const char* kNodeLanGateway = "192.0.2.1";
constexpr const char* kNodeLanPrefix = "/24";
constexpr const char* kNodeTunnelPrefix = "/10";
constexpr const char* kTunnelPool = "100.64.0.0/10";
constexpr int kNodeMtu = 1420;
constexpr int kKeepaliveSec = 25;
constexpr double kProbeWindowSec = 6.0;
constexpr int kNodeWeight = 100;
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// The daemon's fixed search path: every copy of a DNS tool on it is hidden.
constexpr const char* kCommandDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
constexpr const char* kHiddenDnsTools[] = {"resolvectl", "resolvconf"};

// Drops the command's output and passes on only success or the error, wrapped with `what` to tell
// which step failed.
base::Status Check(const base::Result<std::string>& r, const std::string& what) {
  if (!r) return std::unexpected(r.error().Wrap(what));
  return {};
}

std::string Upper(std::string s) {
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The addresses must lie in the /24 of kNodeLanGateway, since the nodes sit on one bridge and use
// that gateway. Two of them share a country, so Countries() gives three entries for these four
// nodes.
std::vector<TestbedNodeSpec> DefaultNodes() {
  return {
      {"de-1", "DE", "Berlin", "192.0.2.11"},
      {"de-2", "DE", "Frankfurt", "192.0.2.12"},
      {"nl-1", "NL", "Amsterdam", "192.0.2.13"},
      {"us-1", "US", "New York", "192.0.2.14"},
  };
}

// Both ids must name nodes in the options, or AddPairForwarding fails the start.
std::vector<TestbedPairSpec> DefaultPairs() { return {{"nl-1", "us-1"}}; }

// What one node owns. StartNode fills `info` as the values become known, ending with the bridge's
// pin. `ns` is declared ahead of the members that run in it, so it is destroyed after them.
struct NodeRun {
  TestbedNode info;
  std::unique_ptr<nt::Netns> ns;
  std::optional<nt::NftTable> nat;
  std::unique_ptr<nt::WireguardGoNode> wg;
  std::unique_ptr<NameResolver> resolver;
  std::unique_ptr<NodeBridge> bridge;
  // The grants' peers this node's device has taken: tunnel key -> allowed IP (guarded by the
  // testbed's peers_mu). A failed `wg set` leaves it as it was.
  std::map<std::string, std::string> peers;
};

struct Testbed::Impl {
  TestbedOptions options;
  std::string work_dir;
  // True only for a directory made by MakeWorkDir, which Stop deletes; a directory named by the
  // caller stays.
  bool own_work_dir = false;
  std::string ca_bundle;
  std::string hidden_program;  // an empty file without execute permission

  // Namespaces first: members are destroyed in reverse order, so everything that runs in a
  // namespace is gone before the namespace.
  std::unique_ptr<nt::Netns> inet;
  std::unique_ptr<nt::Netns> client;
  // Held by pointer so that a NodeRun keeps its address while the vector grows.
  std::vector<std::unique_ptr<NodeRun>> nodes;
  std::unique_ptr<PageServer> page;
  std::unique_ptr<NameResolver> public_resolver;
  std::unique_ptr<ApiDouble> api;
  // Copies taken once every node is up. Stop leaves them alone, so Nodes(), FindNode() and
  // Countries() still answer after the nodes are gone.
  std::vector<TestbedNode> infos;

  // Guards each node's peers. Lock order: taken inside the double's grant-hook lock, alone
  // otherwise; held across the `wg set` commands so that the nodes follow the grants in order.
  std::mutex peers_mu;

  ~Impl() { Stop(); }

  // Runs again from ~Testbed and ~Impl after an explicit call, and from ~Impl alone when a start
  // fails, so it must accept members that are null and nodes that are half built. Results of
  // removing namespaces are dropped, and teardown carries on.
  void Stop() {
    if (api) api->Stop();  // no more grant hooks or token checks from here on
    for (auto& n : nodes) {
      n->bridge.reset();
      n->resolver.reset();
      if (n->wg) n->wg->Stop();
    }
    page.reset();
    public_resolver.reset();
    // A second pass, because everything that serves traffic is stopped by now; the NAT rules, the
    // devices and the namespaces can go.
    for (auto& n : nodes) {
      n->nat.reset();
      n->wg.reset();
      if (n->ns) (void)n->ns->Remove();
    }
    nodes.clear();
    // Destroyed only after the bridges, whose authorize callback reaches the double through
    // Authorize.
    api.reset();
    if (client) (void)client->Remove();
    if (inet) (void)inet->Remove();
    if (own_work_dir && !work_dir.empty()) {
      std::error_code ec;
      // The error_code overload reports a failed deletion without throwing, which matters because
      // this also runs inside destructors.
      std::filesystem::remove_all(work_dir, ec);
      // Keeps a later Stop from deleting again. WorkDir() is empty from then on, so paths derived
      // from it must be used before Stop.
      work_dir.clear();
    }
  }

  base::Status MakeWorkDir();
  base::Status BuildInternet();
  base::Status StartApi();
  base::Status StartNode(const TestbedNodeSpec& spec, size_t index);
  base::Status AddPairForwarding();
  // Seals and serves the catalog of the running nodes, those in `leaving` tagged "leave".
  base::Status PublishCatalog(const std::vector<std::string>& leaving = {});
  void OnGrants(const std::vector<Grant>& active);
  bool Authorize(const std::string& token);
};

base::Status Testbed::Impl::MakeWorkDir() {
  if (options.work_dir.empty()) {
    char tmpl[] = "/tmp/kelbo-testbed-XXXXXX";
    // mkdtemp fills in the X's in place and creates the directory with mode 0700; the chmod below
    // opens it so that other users can reach the files.
    if (!::mkdtemp(tmpl)) return base::Fail("testbed: mkdtemp failed");
    work_dir = tmpl;
    own_work_dir = true;
  } else {
    work_dir = options.work_dir;
    if (auto st = base::EnsureDir(work_dir, 0755); !st) return st;
  }
  ::chmod(work_dir.c_str(), 0755);
  hidden_program = work_dir + "/hidden-program";
  // DaemonMounts binds this file over the DNS tools. With no execute bit set at all, even root
  // cannot start it.
  return base::WriteFileAtomic(hidden_program, "", 0644);
}

base::Status Testbed::Impl::BuildInternet() {
  auto in = nt::Netns::Create("inet");
  if (!in) return std::unexpected(in.error());
  inet = std::make_unique<nt::Netns>(std::move(*in));
  auto cl = nt::Netns::Create("client");
  if (!cl) return std::unexpected(cl.error());
  client = std::make_unique<nt::Netns>(std::move(*cl));

  // Each row is the arguments of one `ip` command, run from top to bottom: br0 has to exist before
  // it can take an address, and the service addresses have to exist before the servers below bind
  // to them.
  const std::vector<std::vector<std::string>> inet_setup = {
      {"link", "add", "br0", "type", "bridge"},
      {"addr", "add", std::string(kNodeLanGateway) + kNodeLanPrefix, "dev", "br0"},
      {"link", "set", "br0", "up"},
      // The services' addresses live on loopback: local to the internet, routed to by everyone.
      {"addr", "add", options.config.api_host + "/32", "dev", "lo"},
      {"addr", "add", std::string(kPageAddress) + "/32", "dev", "lo"},
      {"addr", "add", std::string(kPublicResolver) + "/32", "dev", "lo"},
      {"addr", "add", std::string(kIdentityAddress) + "/32", "dev", "lo"},
      {"addr", "add", std::string(kGeoIpAddress) + "/32", "dev", "lo"},
      {"addr", "add", std::string(kSpeedTestAddress) + "/32", "dev", "lo"},
      {"addr", "add", std::string(kWebsiteAddress) + "/32", "dev", "lo"},
  };
  for (const auto& args : inet_setup) {
    if (auto st = Check(inet->Ip(args), "testbed: internet"); !st) return st;
  }
  // This namespace is the router between the client's link and br0; without forwarding, packets
  // from one would not reach the other.
  if (auto st =
          Check(inet->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}), "testbed: internet");
      !st) {
    return st;
  }
  nt::VethSpec up;
  up.name_a = kClientUplink;
  up.name_b = "c0";
  up.addr_a = std::string(kClientAddress) + "/24";
  up.addr_b = std::string(kClientGateway) + "/24";
  if (auto st = nt::ConnectVeth(*client, *inet, up); !st) return st;
  // The gateway is the inet end of the veth pair just connected, so this route depends on
  // ConnectVeth having set up the client's end.
  if (auto st =
          Check(client->Ip({"route", "add", "default", "via", kClientGateway}), "testbed: client");
      !st) {
    return st;
  }

  auto p = PageServer::Start(*inet, kPageAddress);
  if (!p) return std::unexpected(p.error());
  page = std::move(*p);
  // Both names lead to the page server. StartNode gives its resolvers the same two entries, so a
  // name resolves alike inside and outside the tunnel.
  std::map<std::string, std::string> names = {{options.config.page_name, kPageAddress},
                                              {options.config.probe_name, kPageAddress}};
  auto r = NameResolver::Start(*inet, kPublicResolver, names);
  if (!r) return std::unexpected(r.error());
  public_resolver = std::move(*r);
  return {};
}

base::Status Testbed::Impl::StartApi() {
  ApiDoubleOptions o;
  o.network_id = options.config.network_id;
  o.keys = options.config.Keys();
  o.port = options.config.api_port;
  o.listen_address = options.config.api_host;
  // One certificate for the API and the application's services, so that one CA in the
  // trusted bundle covers every TLS service of the testbed.
  auto ca = TestCa::Make({options.config.api_host, kIdentityAddress, kSpeedTestAddress,
                          kWebsiteAddress, kPublicResolver, "127.0.0.1", "localhost"});
  if (!ca) return std::unexpected(ca.error());
  o.tls = *ca;
  // Starts out as an error, which stands if the namespace cannot be entered; a call to
  // ApiDouble::Start replaces it with its own result.
  base::Result<std::unique_ptr<ApiDouble>> d =
      base::Fail("testbed: internet namespace not entered");
  {
    // The double's listening socket belongs to the namespace of the thread that makes it.
    nt::ScopedNetns in(*inet);
    if (in.ok()) d = ApiDouble::Start(o);
  }
  if (!d) return std::unexpected(d.error());
  api = std::move(*d);
  GrantSettings grants;
  grants.dns = {kNodeTunnelAddress};  // every node answers there, inside the tunnel
  api->SetGrantSettings(grants);
  ca_bundle = work_dir + "/ca-bundle.crt";
  std::string bundle;
  // A missing system bundle is tolerated here and leaves only the testbed's CA in the file. The
  // added newline keeps two PEM blocks apart if the system file does not end with one.
  if (auto sys = base::ReadFile(kSystemCaBundle)) bundle = *sys + "\n";
  bundle += api->CaPem();
  if (auto st = base::WriteFileAtomic(ca_bundle, bundle, 0644); !st) return st;
  if (auto st = base::WriteFileAtomic(work_dir + "/server-cert.pem", ca->CertPem(), 0644); !st)
    return st;
  std::string key = ca->KeyPem();
  // Caught here so that an empty key file is never written for a service to trip over later.
  if (key.empty()) return base::Fail("testbed: the server key has no PEM form");
  // The work directory is open to all users, so the key's own mode has to keep them out.
  if (auto st = base::WriteFileAtomic(work_dir + "/server-key.pem", key, 0600); !st) return st;
  // This file holds the testbed's CA alone, for a client that should trust nothing else; ca_bundle
  // adds it to the system's certificates.
  return base::WriteFileAtomic(work_dir + "/api-ca.pem", api->CaPem(), 0644);
}

base::Status Testbed::Impl::StartNode(const TestbedNodeSpec& spec, size_t index) {
  auto run = std::make_unique<NodeRun>();
  run->info.id = spec.id;
  run->info.country = Upper(spec.country);
  run->info.city = spec.city;
  run->info.address = spec.address;
  auto ns = nt::Netns::Create("node-" + spec.id);
  if (!ns) return std::unexpected(ns.error());
  run->ns = std::make_unique<nt::Netns>(std::move(*ns));
  run->info.netns = run->ns->name();
  const nt::Netns& node = *run->ns;
  // Handed over before the steps below can fail, so that Stop also cleans up a half-started node.
  // `run` is null after the move, hence the new reference; `node` stays valid because the
  // namespace object itself does not move.
  nodes.push_back(std::move(run));
  NodeRun& n = *nodes.back();

  nt::VethSpec lan;
  lan.name_a = "eth0";
  // The bridge ends of all nodes share the inet namespace, so the index keeps their names apart:
  // n0, n1 and so on. It also keeps them within the 15 characters Linux allows for an interface
  // name, whatever the node's id.
  lan.name_b = fmt::format("n{}", index);
  lan.addr_a = spec.address + kNodeLanPrefix;
  if (auto st = nt::ConnectVeth(node, *inet, lan); !st) return st;
  // Joining br0 is what puts the node on the same link as the gateway and the other nodes.
  if (auto st = Check(inet->Ip({"link", "set", lan.name_b, "master", "br0"}), "testbed: node lan");
      !st)
    return st;
  if (auto st =
          Check(node.Ip({"route", "add", "default", "via", kNodeLanGateway}), "testbed: node");
      !st)
    return st;
  // Packets leaving the tunnel have to be forwarded from the WireGuard device to eth0.
  if (auto st = Check(node.Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}), "testbed: node");
      !st)
    return st;

  // Keys are new at each start, so the public key is known only from `info` and the catalog built
  // from it.
  auto keys = nt::GenerateKeyPair();
  if (!keys) return std::unexpected(keys.error());
  nt::WgNodeSpec wg;
  wg.keys = *keys;
  wg.listen_port = kNodeWgPort;
  wg.tunnel_addr = std::string(kNodeTunnelAddress) + kNodeTunnelPrefix;
  wg.mtu = kNodeMtu;
  auto w = nt::WireguardGoNode::Start(node, wg);
  if (!w) return std::unexpected(w.error());
  n.wg = std::make_unique<nt::WireguardGoNode>(std::move(*w));
  n.info.public_key = keys->public_b64;
  n.info.wg_ifname = n.wg->ifname();

  // The second UDP entry point, and NAT of the tunnel's traffic to the internet.
  std::string nat = fmt::format(
      "  chain pre {{\n"
      "    type nat hook prerouting priority dstnat; policy accept;\n"
      "    udp dport {} redirect to :{}\n"
      "  }}\n"
      "  chain post {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    ip saddr {} oifname \"eth0\" masquerade\n"
      "    ct status dnat oifname \"eth0\" masquerade\n"
      "  }}",
      kNodeAltPort, kNodeWgPort, kTunnelPool);
  // The redirect makes kNodeAltPort a second door to the same WireGuard port. The first masquerade
  // covers the clients' tunnel addresses. The `ct status dnat` one covers pair traffic: it reaches
  // the exit with the entry node's address as source, so replies return through the entry and are
  // translated back. AddPairForwarding relies on the names "kbtnode" and "pre".
  auto t = nt::NftTable::Create(node, "kbtnode", nat);
  if (!t) return std::unexpected(t.error());
  n.nat = std::move(*t);

  std::map<std::string, std::string> names = {{options.config.page_name, kPageAddress},
                                              {options.config.probe_name, kPageAddress}};
  // Has to follow the WireGuard start, which is given this address for the tunnel. All nodes use
  // the same address without conflict, as each has a namespace of its own.
  auto r = NameResolver::Start(node, kNodeTunnelAddress, names);
  if (!r) return std::unexpected(r.error());
  n.resolver = std::move(*r);

  NodeBridgeOptions bo;
  bo.listen = fmt::format("{}:{}", spec.address, kNodeTlsPort);
  // Loopback of the node's own namespace, where its WireGuard port is open.
  bo.node_udp = fmt::format("127.0.0.1:{}", kNodeWgPort);
  // Captures the Impl itself, which is sound because Stop destroys the bridges before the Impl
  // goes.
  bo.authorize = [this](const std::string& token) { return Authorize(token); };
  base::Result<std::unique_ptr<NodeBridge>> b = base::Fail("testbed: node namespace not entered");
  {
    // The bridge's threads, and the sockets they make, inherit this thread's namespace.
    nt::ScopedNetns in(node);
    if (in.ok()) b = NodeBridge::Start(bo);
  }
  if (!b) return std::unexpected(b.error());
  n.bridge = std::move(*b);
  // The pin comes from the running bridge, so the catalog cannot be built before this point.
  n.info.tls_pin = n.bridge->Pin();
  return {};
}

base::Status Testbed::Impl::AddPairForwarding() {
  for (const auto& p : options.pairs) {
    NodeRun* entry = nullptr;
    NodeRun* exit = nullptr;
    for (auto& n : nodes) {
      if (n->info.id == p.entry) entry = n.get();
      if (n->info.id == p.exit) exit = n.get();
    }
    // An unknown id fails the start, so the catalog does not offer a pair that has no forwarding
    // rule.
    if (!entry || !exit)
      return base::Fail("testbed: pair " + p.entry + " -> " + p.exit + " names an unknown node");
    std::string rule =
        fmt::format("udp dport {} dnat ip to {}:{}", kPairPort, exit->info.address, kNodeWgPort);
    auto r = entry->ns->Exec({"nft", "add", "rule", "inet", "kbtnode", "pre", rule});
    if (auto st = Check(r, "testbed: pair"); !st) return st;
  }
  return {};
}

base::Status Testbed::Impl::PublishCatalog(const std::vector<std::string>& leaving) {
  const TestbedConfig& c = options.config;
  CatalogSpec spec;
  spec.network_id = c.network_id;
  // Versions follow the clock, so a daemon's stored catalog never outranks a new testbed's.
  spec.version = api->NowUnix();
  spec.base_urls = std::vector<std::string>{c.ApiBase()};
  spec.addresses = std::vector<std::string>{fmt::format("{}:{}", c.api_host, c.api_port)};
  spec.persistent_keepalive_sec = kKeepaliveSec;
  spec.path_policy = base::Json{{"ladder",
                                 {{"failures_per_entry", 1},
                                  {"entries_before_fallback", 2},
                                  {"refresh_catalog_before_terminal", true}}},
                                {"probe", {{"window_sec", kProbeWindowSec}}}};
  // Taken from the running nodes, not from the options, since keys and pins exist only there.
  for (const auto& n : nodes) {
    NodeSpec ns;
    ns.id = n->info.id;
    ns.public_key = n->info.public_key;
    ns.country_iso = n->info.country;
    ns.city = n->info.city;
    ns.weight = kNodeWeight;
    // Both entry points end at one WireGuard device; the second gets there through the redirect in
    // the node's NAT table.
    ns.entry_points = {EntryPointSpec{n->info.address, kNodeWgPort, "wg", "udp"},
                       EntryPointSpec{n->info.address, kNodeAltPort, "wg", "udp"}};
    ns.tls = TlsSpec{n->info.address, kNodeTlsPort, n->info.tls_pin};
    // The catalog is rebuilt in full on each call, so a node keeps the tag only while its id is
    // passed again. An id that matches no node has no effect.
    if (std::find(leaving.begin(), leaving.end(), ns.id) != leaving.end()) ns.tags = {"leave"};
    spec.nodes.push_back(ns);
  }
  for (const auto& p : options.pairs)
    spec.multihop_pairs.push_back(PairSpec{p.entry, p.exit, kPairPort});
  return api->SetCatalog(spec);
}

// Receives the whole set of active grants and sends each node only the difference from what it
// last took. If a node holds keys A and B and the grants are for B and C, its one command removes
// A and adds C; B is not touched, so its session carries on.
void Testbed::Impl::OnGrants(const std::vector<Grant>& active) {
  std::lock_guard lk(peers_mu);
  std::map<std::string, std::string> want;
  // Keyed by tunnel key: if two grants carry the same key, the later one in the list sets the
  // address.
  for (const auto& g : active) want[g.tunnel_public_key] = g.tunnel_ip + "/32";
  for (auto& n : nodes) {
    if (!n->wg) continue;
    std::vector<std::string> args;
    for (const auto& [key, ip] : n->peers) {
      if (!want.contains(key)) args.insert(args.end(), {"peer", key, "remove"});
    }
    for (const auto& [key, ip] : want) {
      auto it = n->peers.find(key);
      // A known key with a new address is sent again; `allowed-ips` replaces the peer's old list,
      // so no removal is needed first.
      if (it == n->peers.end() || it->second != ip)
        args.insert(args.end(), {"peer", key, "allowed-ips", ip});
    }
    if (args.empty()) continue;
    if (auto st = n->wg->Set(args); !st) {
      std::fprintf(stderr, "testbed: node %s did not take the grants: %s\n", n->info.id.c_str(),
                   st.error().what());
      // Recorded as not taken: the next grant change sends this node the difference again.
      continue;
    }
    // Stored only after the command succeeded, because the next difference is worked out from this
    // map.
    n->peers = want;
  }
}

// Reads the active grants afresh on each call, so a withdrawn grant stops working for new checks
// at once. The expiry must lie strictly in the future: a token with expiry 1000 is refused when
// the clock reads 1000. An empty token is turned away first, as it would otherwise match a grant
// that has none.
bool Testbed::Impl::Authorize(const std::string& token) {
  if (!api || token.empty()) return false;
  int64_t now = api->NowUnix();
  for (const auto& g : api->ActiveGrants()) {
    if (g.tls_token == token && g.tls_expires_at > now) return true;
  }
  return false;
}

// ---- Testbed ----

Testbed::Testbed(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Testbed::~Testbed() { Stop(); }
void Testbed::Stop() { impl_->Stop(); }

// Each early return destroys `impl`, whose destructor calls Stop and takes down whatever the
// earlier steps had built.
base::Result<std::unique_ptr<Testbed>> Testbed::Start(TestbedOptions options) {
  if (!nt::Available()) return base::Fail("testbed: needs root, /run/netns and the ip command");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.config.network_id.empty())
    return base::Fail("testbed: the configuration has no network id");
  std::set<std::string> ids;
  for (const auto& n : impl->options.nodes) {
    // Ids name the namespaces and serve as lookup keys for pairs and for FindNode, so a duplicate
    // is refused before anything is created.
    if (!ids.insert(n.id).second) return base::Fail("testbed: node id " + n.id + " twice");
  }
  if (auto st = impl->MakeWorkDir(); !st) return std::unexpected(st.error());
  if (auto st = impl->BuildInternet(); !st) return std::unexpected(st.error());
  if (auto st = impl->StartApi(); !st) return std::unexpected(st.error());
  for (size_t i = 0; i < impl->options.nodes.size(); ++i) {
    if (auto st = impl->StartNode(impl->options.nodes[i], i); !st)
      return std::unexpected(st.error());
  }
  if (auto st = impl->AddPairForwarding(); !st) return std::unexpected(st.error());
  // Copied only now because StartNode sets the last field, the pin, at its very end.
  for (const auto& n : impl->nodes) impl->infos.push_back(n->info);
  if (auto st = impl->PublishCatalog(); !st) return std::unexpected(st.error());
  Impl* raw = impl.get();
  // Set after all nodes exist, so OnGrants does not meet a list that is still growing. The raw
  // pointer survives the move below, which hands over the Impl without relocating it, and Stop
  // halts the double before the Impl dies.
  impl->api->SetGrantHook([raw](const std::vector<Grant>& active) { raw->OnGrants(active); });
  // InfoJson belongs to Testbed, so the info file can be written only once this object exists.
  // Failing to write it does not fail the start.
  std::unique_ptr<Testbed> tb(new Testbed(std::move(impl)));
  (void)base::WriteFileAtomic(tb->WorkDir() + "/info.json", tb->InfoJson(), 0644);
  return tb;
}

const nt::Netns& Testbed::ClientNs() const { return *impl_->client; }
const std::string& Testbed::ClientNsName() const { return impl_->client->name(); }
const nt::Netns& Testbed::InternetNs() const { return *impl_->inet; }
// Null for an unknown id, and for every id after Stop, which empties the node list. The pointer
// must not be kept past Stop.
const nt::Netns* Testbed::NodeNs(const std::string& id) const {
  for (const auto& n : impl_->nodes) {
    if (n->info.id == id) return n->ns.get();
  }
  return nullptr;
}
// Usable only until Stop, which destroys the double; RetireNodes publishes through it and has the
// same limit.
ApiDouble& Testbed::Api() { return *impl_->api; }
base::Status Testbed::RetireNodes(const std::vector<std::string>& node_ids) {
  return impl_->PublishCatalog(node_ids);
}
const TestbedConfig& Testbed::Config() const { return impl_->options.config; }
std::string Testbed::ApiBase() const { return impl_->options.config.ApiBase(); }

// The set removes duplicates and sorts, so the default nodes give DE, NL, US.
std::vector<std::string> Testbed::Countries() const {
  std::set<std::string> s;
  for (const auto& n : impl_->infos) s.insert(n.country);
  return {s.begin(), s.end()};
}
const std::vector<TestbedNode>& Testbed::Nodes() const { return impl_->infos; }
// Points into `infos`, which does not change after Start, so the pointer is good for as long as
// the Testbed lives.
const TestbedNode* Testbed::FindNode(const std::string& id) const {
  for (const auto& n : impl_->infos) {
    if (n.id == id) return &n;
  }
  return nullptr;
}
const std::vector<TestbedPairSpec>& Testbed::Pairs() const { return impl_->options.pairs; }
std::string Testbed::PageUrl() const { return fmt::format("http://{}/", kPageAddress); }
const std::string& Testbed::PageName() const { return impl_->options.config.page_name; }
// Empty after Stop, because the hits go away with the server; read them first.
std::vector<PageHit> Testbed::PageHits() const {
  return impl_->page ? impl_->page->Hits() : std::vector<PageHit>{};
}

// -1 means an unknown node or a stopped testbed, as opposed to 0 for a resolver that has had no
// queries.
int Testbed::ResolverQueries(const std::string& node_id) const {
  for (const auto& n : impl_->nodes) {
    if (n->info.id == node_id && n->resolver) return n->resolver->queries();
  }
  return -1;
}

const std::string& Testbed::CaBundlePath() const { return impl_->ca_bundle; }
const std::string& Testbed::WorkDir() const { return impl_->work_dir; }
std::string Testbed::CaPath() const { return impl_->work_dir + "/api-ca.pem"; }
std::string Testbed::ServerCertPath() const { return impl_->work_dir + "/server-cert.pem"; }
std::string Testbed::ServerKeyPath() const { return impl_->work_dir + "/server-key.pem"; }

// Extends the plan from `paths` so that the daemon sees the testbed's resolver and CA bundle and
// finds no usable DNS tools. It writes resolv.conf through its host path and leaves the machine's
// own files alone.
base::Result<nt::MountPlan> Testbed::DaemonMounts(const nt::PrivateDaemonPaths& paths) const {
  nt::MountPlan plan = paths.plan();
  std::string resolv = paths.HostPath("/etc/resolv.conf");
  if (resolv.empty()) return base::Fail("testbed: the private paths have no resolv.conf");
  if (auto st =
          base::WriteFileAtomic(resolv, fmt::format("nameserver {}\n", kPublicResolver), 0644);
      !st) {
    return std::unexpected(st.error());
  }
  struct stat st {};
  // A bind mount needs an existing target, so the system bundle has to be there, although StartApi
  // can do without it.
  if (::stat(kSystemCaBundle, &st) != 0)
    return base::Fail(std::string("testbed: no system CA bundle at ") + kSystemCaBundle);
  plan.binds[kSystemCaBundle] = impl_->ca_bundle;
  for (const char* dir : kCommandDirs) {
    for (const char* tool : kHiddenDnsTools) {
      std::string p = std::string(dir) + "/" + tool;
      // Only a tool that is present and executable is covered: a missing one needs no hiding and
      // offers no target to mount on.
      if (::access(p.c_str(), X_OK) == 0) plan.binds[p] = impl_->hidden_program;
    }
  }
  return plan;
}

// Start writes this text to info.json, so each value used here must be set by then. OrderedJson
// keeps the keys in the order they are added.
std::string Testbed::InfoJson() const {
  base::OrderedJson j;
  j["client_netns"] = ClientNsName();
  j["internet_netns"] = impl_->inet->name();
  j["client_address"] = kClientAddress;
  j["client_uplink"] = kClientUplink;
  j["network_id"] = Config().network_id;
  j["api_base"] = ApiBase();
  j["page_url"] = PageUrl();
  j["page_name"] = PageName();
  j["probe_name"] = Config().probe_name;
  j["public_resolver"] = kPublicResolver;
  j["countries"] = Countries();
  j["nodes"] = base::OrderedJson::array();
  for (const auto& n : impl_->infos) {
    j["nodes"].push_back({{"id", n.id},
                          {"country", n.country},
                          {"city", n.city},
                          {"address", n.address},
                          {"netns", n.netns},
                          {"wg_ifname", n.wg_ifname},
                          {"public_key", n.public_key},
                          {"tls_pin", n.tls_pin}});
  }
  j["pairs"] = base::OrderedJson::array();
  for (const auto& p : impl_->options.pairs)
    j["pairs"].push_back({{"entry", p.entry}, {"exit", p.exit}});
  j["work_dir"] = impl_->work_dir;
  j["ca_bundle"] = impl_->ca_bundle;
  // The https addresses are among the names of the certificate made in StartApi, so a service
  // there can use ServerCertPath() and ServerKeyPath(). The geoip one is plain http and is not in
  // that certificate.
  j["app_services"] = {{"identity", fmt::format("https://{}", kIdentityAddress)},
                       {"geoip", fmt::format("http://{}/json/", kGeoIpAddress)},
                       {"speed_test", fmt::format("https://{}", kSpeedTestAddress)},
                       {"website", fmt::format("https://{}", kWebsiteAddress)}};
  return base::Dump(j);
}

}  // namespace kelbo::testbed
