// The local test service end to end: it comes up and goes down without a trace; from the
// client namespace the API double answers over HTTPS with a catalog that the testbed kit
// trusts; a real wireguard-go client, set up as the daemon sets up kelbo0 after a grant,
// reaches the internet's test page through a node over UDP, over the pair's two hops and over
// the TLS bridge, and the node's resolver answers through the tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <csignal>
#include <filesystem>

#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/catalog/catalog.h"
#include "kelbo-engine/contract/envelope.h"
#include "kelbo-engine/ladder/bridge.h"
#include "testbed/service/double_client.h"
#include "testbed/service/testbed.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"
#include "tests/prerequisite.h"

namespace kelbo::testbed {
namespace {

namespace nt = netns_testing;
using namespace std::chrono_literals;

constexpr uint32_t kMark = 30320;  // the daemon's table and firewall mark
constexpr int kClientMtu = 1280;

#define REQUIRE_NETNS() \
  if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces")

bool NamespaceExists(const std::string& name) {
  struct stat st {};
  return ::stat(("/run/netns/" + name).c_str(), &st) == 0;
}

bool WgSocketExists(const std::string& ifname) {
  return ::access(("/var/run/wireguard/" + ifname + ".sock").c_str(), F_OK) == 0;
}

TestbedOptions DefaultOptions() {
  TestbedOptions o;
  auto c = LoadTestbedConfig(DefaultConfigPath());
  EXPECT_TRUE(c) << c.error().what();
  if (c) o.config = *c;
  return o;
}

// One DNS query for an A record from `ns` to server:53; the address answered, or "".
std::string ResolveA(const nt::Netns& ns, const std::string& server, const std::string& name,
                     int attempts = 5) {
  int fd;
  {
    nt::ScopedNetns in(ns);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, server.c_str(), &sa.sin_addr);
  std::string got;
  // A first packet may wait for a handshake: ask a few times.
  for (int attempt = 0; attempt < attempts && got.empty(); ++attempt) {
    uint16_t id = static_cast<uint16_t>(0x4000 + attempt);
    auto q = DnsQueryA(name, id);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{fd, POLLIN, 0};
    while (got.empty() && ::poll(&p, 1, 1000) == 1) {
      std::vector<uint8_t> r(512);
      ssize_t n = ::recv(fd, r.data(), r.size(), 0);
      r.resize(n > 0 ? n : 0);
      got = DnsFirstA(r, id);
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return got;
}

// `curl` of the test page from `ns`; the "X-Kelbo-Seen-From" header, or "" on failure.
std::string FetchPageSeenFrom(const Testbed& tb, const nt::Netns& ns) {
  auto r = ns.Exec(
      {"curl", "-s", "-i", "--max-time", "8", "--retry", "2", "--retry-all-errors", tb.PageUrl()});
  if (!r) {
    ADD_FAILURE() << r.error().what();
    return "";
  }
  // The command's output comes trimmed.
  if (r->find(base::TrimSpace(PageServer::kPageBody)) == std::string::npos) {
    ADD_FAILURE() << "not the page: " << *r;
    return "";
  }
  std::string header = std::string(PageServer::kSeenFromHeader) + ": ";
  auto pos = r->find(header);
  if (pos == std::string::npos) return "";
  auto end = r->find_first_of("\r\n", pos);
  return r->substr(pos + header.size(), end - pos - header.size());
}

// The client namespace as the daemon leaves it after a grant: a WireGuard interface with
// the tunnel address and MTU 1280, its socket marked 30320, and policy routing that sends
// everything unmarked into it. wireguard-go stands in for the daemon's own device.
class ClientTunnel {
 public:
  ClientTunnel(const nt::Netns& ns, const nt::WgKeyPair& keys, std::string tunnel_ip)
      : ns_(ns), keys_(keys), tunnel_ip_(std::move(tunnel_ip)) {}
  ~ClientTunnel() {
    node_.reset();
    for (int i = 0; i < 4; ++i) {
      (void)ns_.Ip(
          {"rule", "del", "not", "fwmark", std::to_string(kMark), "table", std::to_string(kMark)});
      (void)ns_.Ip({"rule", "del", "table", "main", "suppress_prefixlength", "0"});
    }
    (void)ns_.Ip({"route", "flush", "table", std::to_string(kMark)});
  }

  // (Re)starts the device towards `peer_b64` at `endpoint`.
  base::Status Connect(const std::string& peer_b64, const std::string& endpoint) {
    node_.reset();
    nt::WgNodeSpec spec;
    spec.keys = keys_;
    spec.listen_port = kClientPort;
    spec.tunnel_addr = tunnel_ip_ + "/32";
    spec.mtu = kClientMtu;
    spec.fwmark = kMark;
    nt::WgPeerSpec peer;
    peer.public_b64 = peer_b64;
    peer.endpoint = endpoint;
    peer.allowed_ips = {"0.0.0.0/0"};
    peer.persistent_keepalive = 25;
    spec.peers = {peer};
    auto n = nt::WireguardGoNode::Start(ns_, spec);
    if (!n) return std::unexpected(n.error());
    node_ = std::make_unique<nt::WireguardGoNode>(std::move(*n));
    std::string table = std::to_string(kMark);
    auto r = ns_.Ip({"route", "replace", "default", "dev", node_->ifname(), "table", table});
    if (!r) return std::unexpected(r.error());
    if (!rules_) {
      (void)ns_.Exec({"sysctl", "-q", "-w", "net.ipv4.conf.all.src_valid_mark=1"});
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"rule", "add", "not", "fwmark", table, "table", table},
            std::vector<std::string>{"rule", "add", "table", "main", "suppress_prefixlength",
                                     "0"}}) {
        if (auto x = ns_.Ip(args); !x) return std::unexpected(x.error());
      }
      rules_ = true;
    }
    return {};
  }

  nt::WireguardGoNode& node() { return *node_; }
  static constexpr int kClientPort = 51820;

 private:
  const nt::Netns& ns_;
  nt::WgKeyPair keys_;
  std::string tunnel_ip_;
  std::unique_ptr<nt::WireguardGoNode> node_;
  bool rules_ = false;
};

// ---- life cycle ----

TEST(TestbedLifecycle, UpAndDownLeaveNoNamespaceLinkOrProcess) {
  REQUIRE_NETNS();
  auto tb = Testbed::Start(DefaultOptions());
  ASSERT_TRUE(tb) << tb.error().what();
  std::vector<std::string> names = {(*tb)->ClientNsName(), (*tb)->InternetNs().name()};
  std::vector<std::string> ifnames;
  for (const auto& n : (*tb)->Nodes()) {
    names.push_back(n.netns);
    ifnames.push_back(n.wg_ifname);
    EXPECT_TRUE(WgSocketExists(n.wg_ifname)) << n.id;
  }
  std::string work = (*tb)->WorkDir();
  for (const auto& n : names) EXPECT_TRUE(NamespaceExists(n)) << n;
  EXPECT_EQ((*tb)->Countries(), (std::vector<std::string>{"DE", "NL", "US"}));
  (*tb)->Stop();
  for (const auto& n : names) EXPECT_FALSE(NamespaceExists(n)) << n << " left behind";
  for (const auto& i : ifnames)
    EXPECT_FALSE(WgSocketExists(i)) << "wireguard-go of " << i << " left behind";
  EXPECT_FALSE(std::filesystem::exists(work)) << work;
  // The veths went with their namespaces: nothing of ours is left in the host's links.
  auto links = nt::HostCommand({"ip", "-o", "link", "show"});
  ASSERT_TRUE(links);
  EXPECT_EQ(links->find("kva" + std::to_string(::getpid() % 100000) + "x"), std::string::npos);
}

// The program: SIGINT and SIGTERM both take everything down; after a SIGKILL its processes
// die with it and the next start of any namespace user sweeps its namespaces.
TEST(TestbedLifecycle, ProgramRemovesEverythingOnStopSignals) {
  REQUIRE_NETNS();
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    char tmpl[] = "/tmp/kbt-tbprog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string work = tmpl;
    nt::SpawnOptions so;
    so.log_path = work + ".log";
    auto p = nt::Process::Spawn({KELBO_TESTBED_PROGRAM, "--work-dir", work}, so);
    ASSERT_TRUE(p) << p.error().what();
    std::string info_path = work + "/info.json";
    ASSERT_TRUE(
        nt::WaitFor([&] { return std::filesystem::exists(info_path) || !p->Running(); }, 60s))
        << p->Log();
    auto info_text = base::ReadFile(info_path);
    ASSERT_TRUE(info_text) << p->Log();
    auto info = base::ParseJson(*info_text);
    ASSERT_TRUE(info);
    std::vector<std::string> names = {(*info)["client_netns"].get<std::string>(),
                                      (*info)["internet_netns"].get<std::string>()};
    for (const auto& n : (*info)["nodes"]) names.push_back(n["netns"].get<std::string>());
    for (const auto& n : names) EXPECT_TRUE(NamespaceExists(n)) << n;
    std::vector<std::string> ifnames;
    for (const auto& n : (*info)["nodes"]) ifnames.push_back(n["wg_ifname"].get<std::string>());
    ::kill(p->pid(), sig);
    int status = -1;
    ASSERT_TRUE(p->WaitExit(30s, &status)) << p->Log();
    if (sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
      nt::SweepStale();
      for (const auto& i : ifnames) {
        EXPECT_TRUE(nt::WaitFor(
            [&] {
              return !nt::HostCommand({"pgrep", "-f", "wireguard-go -f " + i});
            },
            10s))
            << "wireguard-go of " << i << " outlived the killed program";
      }
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << p->Log();
    }
    for (const auto& n : names) EXPECT_FALSE(NamespaceExists(n)) << strsignal(sig) << " left " << n;
    auto wg = nt::HostCommand({"pgrep", "-P", std::to_string(p->pid())});
    EXPECT_FALSE(wg.has_value() && !wg->empty()) << "children left: " << *wg;
    std::filesystem::remove_all(work);
    ::unlink(so.log_path.c_str());
  }
}

// ---- one shared service for the traffic tests ----

class TestbedTraffic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nt::Available()) return;
    auto t = Testbed::Start(DefaultOptions());
    if (!t) {
      start_error_ = new std::string(t.error().message());
      return;
    }
    tb_ = t->release();
  }
  static void TearDownTestSuite() {
    delete tb_;
    tb_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_NE(tb_, nullptr) << (start_error_ ? *start_error_ : "");
  }

  // A registered device with a grant for a fresh tunnel key.
  struct Device {
    std::unique_ptr<DoubleClient> client;
    nt::WgKeyPair keys;
    base::Json grant;
  };
  static base::Result<Device> GrantedDevice() {
    Device d;
    d.client =
        std::make_unique<DoubleClient>(tb_->ClientNs(), tb_->ApiBase(), tb_->Api().CaPem(), kMark);
    if (auto st = d.client->Register(tb_->Config().Keys().tenant_seed); !st)
      return std::unexpected(st.error());
    auto keys = nt::GenerateKeyPair();
    if (!keys) return std::unexpected(keys.error());
    d.keys = *keys;
    auto g = d.client->Access(d.keys.public_b64);
    if (!g) return std::unexpected(g.error());
    d.grant = *g;
    return d;
  }
  // Whether the node's WireGuard device lists the peer: "present", "absent", or why `wg show`
  // could not tell, so that a broken command never passes for a peer that is gone.
  static std::string NodePeer(const std::string& node_id, const std::string& key) {
    const auto* node = tb_->FindNode(node_id);
    if (!node) return "no node " + node_id;
    auto d = nt::HostCommand(
        {"ip", "netns", "exec", node->netns, "wg", "show", node->wg_ifname, "allowed-ips"});
    if (!d) return "wg show failed: " + d.error().message();
    return d->find(key) != std::string::npos ? "present" : "absent";
  }

  static Testbed* tb_;
  static std::string* start_error_;
};
Testbed* TestbedTraffic::tb_ = nullptr;
std::string* TestbedTraffic::start_error_ = nullptr;

TEST_F(TestbedTraffic, ApiAnswersBootstrapWithACatalogTheKitTrusts) {
  DoubleClient c(tb_->ClientNs(), tb_->ApiBase(), tb_->Api().CaPem());
  auto r = c.Get("/v1/bootstrap");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->headers["etag"].empty());
  auto kit = tb_->Config().Kit();
  auto roots = kit.DecodedTrustRoots();
  ASSERT_TRUE(roots);
  auto opened = contract::OpenCatalog(r->body, *roots, kit.network_id, tb_->Api().NowUnix(), 0);
  ASSERT_TRUE(opened.Accepted()) << opened.error->Text();
  auto cat = catalog::Parse(opened.payload);
  ASSERT_TRUE(cat) << cat.error().what();
  std::vector<std::string> isos;
  for (const auto& country : cat->Countries()) {
    isos.push_back(country.iso);
    if (country.iso == "DE") {
      EXPECT_EQ(country.nodes, 2);
    }
  }
  EXPECT_EQ(isos, tb_->Countries());
  auto chains = cat->Chains();
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].entry, "NL");
  EXPECT_EQ(chains[0].exit, "US");
}

// The daemon trusts the system's authorities and reads /etc/resolv.conf: under the
// testbed's mounts both lead to the testbed, and the DNS tools that would reach a host's
// resolver service are out of sight.
TEST_F(TestbedTraffic, DaemonMountsTrustTheApiAndHideTheHostsDns) {
  auto paths = nt::PrivateDaemonPaths::Create();
  ASSERT_TRUE(paths);
  auto plan = tb_->DaemonMounts(*paths);
  ASSERT_TRUE(plan) << plan.error().what();
  std::string out = paths->root() + "/curl.out";
  nt::SpawnOptions so;
  so.ns = &tb_->ClientNs();
  so.mounts = *plan;
  so.log_path = out;
  // curl with the system's bundle only, like the daemon's HTTP client.
  auto p = nt::Process::Spawn({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                               "%{http_code}", tb_->ApiBase() + "/v1/bootstrap"},
                              so);
  ASSERT_TRUE(p) << p.error().what();
  int status = -1;
  ASSERT_TRUE(p->WaitExit(20s, &status));
  EXPECT_EQ(p->Log(), "200");
  auto code = nt::RunForked(&tb_->ClientNs(), *plan, [&] {
    auto resolv = base::ReadFile("/etc/resolv.conf");
    if (!resolv || resolv->find(kPublicResolver) == std::string::npos) return 10;
    if (!base::LookPath("resolvectl").empty() || !base::LookPath("resolvconf").empty()) return 11;
    return 0;
  });
  ASSERT_TRUE(code) << code.error().what();
  EXPECT_EQ(*code, 0);
  // The host's own bundle is untouched.
  auto host_bundle = base::ReadFile("/etc/ssl/certs/ca-certificates.crt");
  ASSERT_TRUE(host_bundle);
  EXPECT_EQ(host_bundle->find(tb_->Api().CaPem()), std::string::npos);
}

TEST_F(TestbedTraffic, GrantConfiguresEveryNodeAndReleaseRemovesIt) {
  auto d = GrantedDevice();
  ASSERT_TRUE(d) << d.error().what();
  std::string ip = d->grant["tunnel_ip"].get<std::string>();
  for (const auto& n : tb_->Nodes()) {
    EXPECT_EQ(NodePeer(n.id, d->keys.public_b64), "present") << n.id;
    auto allowed =
        nt::HostCommand({"ip", "netns", "exec", n.netns, "wg", "show", n.wg_ifname, "allowed-ips"});
    ASSERT_TRUE(allowed);
    EXPECT_NE(allowed->find(ip + "/32"), std::string::npos) << *allowed;
  }
  // A new tunnel key for the same device replaces the old one everywhere.
  auto k2 = nt::GenerateKeyPair();
  ASSERT_TRUE(k2);
  ASSERT_TRUE(d->client->Access(k2->public_b64));
  EXPECT_EQ(NodePeer("de-1", d->keys.public_b64), "absent");
  EXPECT_EQ(NodePeer("de-1", k2->public_b64), "present");
  ASSERT_TRUE(d->client->Release(k2->public_b64));
  for (const auto& n : tb_->Nodes()) EXPECT_EQ(NodePeer(n.id, k2->public_b64), "absent") << n.id;
}

// A node whose device refused a grant change catches up with the next change: the testbed
// keeps what each node took, not what it was asked to take. The node's control socket is moved
// aside for the refused change, so its `wg set` fails there alone.
TEST_F(TestbedTraffic, ANodeThatMissedAGrantChangeCatchesUpWithTheNext) {
  auto d = GrantedDevice();
  ASSERT_TRUE(d) << d.error().what();
  const TestbedNode* de1 = tb_->FindNode("de-1");
  ASSERT_NE(de1, nullptr);
  const std::string sock = "/var/run/wireguard/" + de1->wg_ifname + ".sock";
  const std::string aside = sock + ".aside";
  auto k2 = nt::GenerateKeyPair();
  ASSERT_TRUE(k2);
  ASSERT_EQ(::rename(sock.c_str(), aside.c_str()), 0) << sock;
  const bool granted = d->client->Access(k2->public_b64).has_value();
  ASSERT_EQ(::rename(aside.c_str(), sock.c_str()), 0);
  ASSERT_TRUE(granted);
  EXPECT_EQ(NodePeer("de-1", d->keys.public_b64), "present") << "the change did reach de-1";
  EXPECT_EQ(NodePeer("de-1", k2->public_b64), "absent");
  EXPECT_EQ(NodePeer("de-2", k2->public_b64), "present");

  auto other = GrantedDevice();
  ASSERT_TRUE(other) << other.error().what();
  EXPECT_EQ(NodePeer("de-1", k2->public_b64), "present");
  EXPECT_EQ(NodePeer("de-1", d->keys.public_b64), "absent");
  EXPECT_EQ(NodePeer("de-1", other->keys.public_b64), "present");
  ASSERT_TRUE(d->client->Release(k2->public_b64));
  ASSERT_TRUE(other->client->Release(other->keys.public_b64));
  for (const auto& n : tb_->Nodes()) {
    EXPECT_EQ(NodePeer(n.id, k2->public_b64), "absent") << n.id;
    EXPECT_EQ(NodePeer(n.id, other->keys.public_b64), "absent") << n.id;
  }
}

struct UdpCase {
  const char* name;
  const char* node;   // the node whose key the client dials
  const char* entry;  // the node whose address it sends to
  int port;
  const char* seen_from;  // the address the page sees
};

TEST_F(TestbedTraffic, WireguardGoClientReachesThePageOverUdp) {
  const UdpCase cases[] = {
      {"de-1 on its first port", "de-1", "de-1", kNodeWgPort, "192.0.2.11"},
      {"de-2 on its second port", "de-2", "de-2", kNodeAltPort, "192.0.2.12"},
      {"us-1 through the pair's entry nl-1", "us-1", "nl-1", kPairPort, "192.0.2.14"},
  };
  auto d = GrantedDevice();
  ASSERT_TRUE(d) << d.error().what();
  ClientTunnel tun(tb_->ClientNs(), d->keys, d->grant["tunnel_ip"].get<std::string>());
  std::string resolver = d->grant["dns"][0].get<std::string>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestbedNode* node = tb_->FindNode(c.node);
    const TestbedNode* entry = tb_->FindNode(c.entry);
    ASSERT_TRUE(node && entry);
    ASSERT_TRUE(tun.Connect(node->public_key, entry->address + ":" + std::to_string(c.port)));
    EXPECT_EQ(FetchPageSeenFrom(*tb_, tb_->ClientNs()), c.seen_from);
    int before = tb_->ResolverQueries(c.node);
    EXPECT_EQ(ResolveA(tb_->ClientNs(), resolver, tb_->PageName()), kPageAddress);
    EXPECT_EQ(ResolveA(tb_->ClientNs(), resolver, tb_->Config().probe_name), kPageAddress);
    EXPECT_GE(tb_->ResolverQueries(c.node), before + 2)
        << "the answer did not come from the node's resolver";
    auto hs = tun.node().LatestHandshake(node->public_key);
    ASSERT_TRUE(hs);
    EXPECT_GT(*hs, 0);
  }
  auto released = d->client->Release(d->keys.public_b64);
  EXPECT_TRUE(released) << released.error().what();
}

TEST_F(TestbedTraffic, WireguardGoClientReachesThePageThroughTheTlsBridge) {
  auto d = GrantedDevice();
  ASSERT_TRUE(d) << d.error().what();
  ASSERT_TRUE(d->grant.contains("tls"));
  std::string token = d->grant["tls"]["token"].get<std::string>();
  const TestbedNode* node = tb_->FindNode("de-1");
  // No UDP crosses the internet from here on: only the bridge's TCP can carry the tunnel.
  auto block = nt::NftTable::DropUdp(tb_->InternetNs());
  ASSERT_TRUE(block) << block.error().what();
  EXPECT_EQ(ResolveA(tb_->ClientNs(), kPublicResolver, tb_->PageName(), 1), "");
  EXPECT_EQ(*block->CounterPackets("dropped"), 1u) << "the block does not hold";

  ladder::BridgeConfig cfg;
  cfg.Address = node->address + ":" + std::to_string(kNodeTlsPort);
  cfg.PinSHA256 = node->tls_pin;
  cfg.Token = "not-a-granted-token";
  // The bridge's own connection bypasses the tunnel as the daemon's does.
  cfg.Control = [](const std::string&, const std::string&, int fd) -> base::Status {
    int mark = static_cast<int>(kMark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return base::Fail("SO_MARK");
    return {};
  };
  auto ctx = base::Context::Background().WithTimeout(10s);
  {
    nt::ScopedNetns in(tb_->ClientNs());
    auto refused = ladder::OpenBridge(ctx, cfg);
    ASSERT_FALSE(refused) << "a token of no grant was let in";
    auto stage = refused.error().As<ladder::StageError>();
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->Stage, "upgrade");
  }
  cfg.Token = token;
  std::shared_ptr<ladder::Bridge> bridge;
  {
    nt::ScopedNetns in(tb_->ClientNs());  // its socket and threads live in the client
    auto b = ladder::OpenBridge(ctx, cfg);
    ASSERT_TRUE(b) << b.error().what();
    bridge = *b;
  }
  bridge->AllowLocalPort(ClientTunnel::kClientPort);
  {
    ClientTunnel tun(tb_->ClientNs(), d->keys, d->grant["tunnel_ip"].get<std::string>());
    ASSERT_TRUE(tun.Connect(node->public_key, bridge->LocalAddr()));
    EXPECT_EQ(FetchPageSeenFrom(*tb_, tb_->ClientNs()), node->address);
    EXPECT_EQ(ResolveA(tb_->ClientNs(), d->grant["dns"][0].get<std::string>(), tb_->PageName()),
              kPageAddress);
    EXPECT_NE(bridge->Stats().find("node→local="), std::string::npos);
    EXPECT_EQ(bridge->Stats().find("node→local=0 "), std::string::npos) << bridge->Stats();
  }
  bridge->Close();

  // A released grant's token no longer opens the bridge.
  ASSERT_TRUE(d->client->Release(d->keys.public_b64));
  nt::ScopedNetns in(tb_->ClientNs());
  auto after = ladder::OpenBridge(ctx, cfg);
  EXPECT_FALSE(after) << "the token outlived its grant";
}

}  // namespace
}  // namespace kelbo::testbed
