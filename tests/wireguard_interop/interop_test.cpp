// Our device against Debian's wireguard-go (and against itself) across two namespaces
// joined by veth: client 192.0.2.1 (our device, tunnel 100.64.0.1), node 192.0.2.2
// (tunnel 100.64.0.2, UDP 51820).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/tun_offload_linux.h"
#include "tests/netns/netns.h"
#include "tests/netns/our_node.h"
#include "tests/netns/process.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"
#include "tests/prerequisite.h"

namespace kelbo::netns_testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks handshakes, data flow, endpoint changes and firewall marks over real sockets in real
// namespaces. The fixture makes fresh namespaces and keys, then a test starts the two ends, the
// side that waits for a handshake first. Our device takes its settings as text lines, and later
// Set calls use the same form to change a running peer. Results are read from both ends: our
// device's own state, the node's handshake and transfer figures, and nftables rules that count,
// drop or rewrite packets between them.
constexpr uint32_t kMark = 30320;
constexpr const char* kClientUnderlay = "192.0.2.1/24";
constexpr const char* kNodeUnderlay = "192.0.2.2/24";
constexpr const char* kNodeEndpoint = "192.0.2.2:51820";
constexpr const char* kOurTunnel = "100.64.0.1";
constexpr const char* kNodeTunnel = "100.64.0.2";

// Wall-clock time in whole seconds since the epoch, the same unit as the device's
// last_handshake_time_sec.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Our side's configuration text for one peer.
std::string PeerConfig(const WgKeyPair& ours, const std::string& peer_hex,
                       const std::string& endpoint, int keepalive, uint32_t mark = 0,
                       int listen_port = 0) {
  // Order matters in this format: private_key, listen_port and fwmark belong to the device and
  // come before public_key, which opens a peer section that owns the lines after it. A zero or
  // empty argument leaves its line out, so passing mark 0 does not clear a mark that is already
  // set.
  std::string c = "private_key=" + ours.PrivateHex() + "\n";
  if (listen_port) c += "listen_port=" + std::to_string(listen_port) + "\n";
  if (mark) c += "fwmark=" + std::to_string(mark) + "\n";
  // Dropping earlier peers first means the device ends up with exactly this one, whatever it held
  // before.
  c += "replace_peers=true\npublic_key=" + peer_hex + "\n";
  if (!endpoint.empty()) c += "endpoint=" + endpoint + "\n";
  // WireGuard uses this range both to choose the peer for outgoing packets and to check the inner
  // source of incoming ones. The /24 covers both tunnel addresses.
  c += "allowed_ip=100.64.0.0/24\n";
  if (keepalive) c += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
  return c;
}

class WgInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto c = Netns::Create("client");
    auto n = Netns::Create("node");
    ASSERT_TRUE(c && n);
    client_ = std::move(*c);
    node_ = std::move(*n);
    ASSERT_TRUE(ConnectVeth(client_, node_, VethSpec::Addresses(kClientUnderlay, kNodeUnderlay)));
    // Both pairs are made before either end starts, because each side's configuration names the
    // other's public key.
    auto ko = GenerateKeyPair();
    auto kn = GenerateKeyPair();
    ASSERT_TRUE(ko && kn);
    ours_ = *ko;
    theirs_ = *kn;
  }

  // wireguard-go on the node; `endpoint` is where it finds us ("" : it waits for us).
  void StartNode(const std::string& endpoint = "", int keepalive = 0) {
    WgNodeSpec spec =
        WgNodeSpec::OnePeer(theirs_, std::string(kNodeTunnel) + "/24", ours_.public_b64, endpoint,
                            {std::string(kOurTunnel) + "/32"});
    spec.peers[0].persistent_keepalive = keepalive;
    auto n = WireguardGoNode::Start(node_, spec);
    ASSERT_TRUE(n) << n.error().what();
    wggo_ = std::make_unique<WireguardGoNode>(std::move(*n));
  }

  // Starts our device in the client namespace. With `offload` the TUN and the bind are swapped
  // together; otherwise the defaults of OurNodeSpec stay in place.
  void StartOurs(const std::string& config, bool no_roaming = false,
                 wireguard::DeviceOptions opts = {}, bool offload = false) {
    OurNodeSpec spec;
    if (offload) {
      spec.make_tun = wireguard::CreateOffloadTun;
      spec.make_bind = [] { return wireguard::NewLinuxBind({.offload = true}); };
    }
    spec.tunnel_addr = std::string(kOurTunnel) + "/24";
    spec.config = config;
    spec.no_roaming = no_roaming;
    spec.options = opts;
    auto o = OurNode::Start(client_, spec);
    ASSERT_TRUE(o) << o.error().what();
    ours_node_ = std::move(*o);
  }

  // A ping needs its reply, so one direction already carries packets both ways; the second shows
  // that the node can open an exchange too. EXPECT lets the second run when the first fails.
  void ExpectPingBothWays() {
    EXPECT_TRUE(Ping(client_, kNodeTunnel, 3)) << "client -> node through the tunnel";
    EXPECT_TRUE(Ping(node_, kOurTunnel, 3)) << "node -> client through the tunnel";
  }

  // GoogleTest calls this even when SetUp skipped or failed, and resetting an empty pointer does
  // nothing.
  void TearDown() override {
    ours_node_.reset();
    wggo_.reset();
  }

  // Declared before the nodes so that they are destroyed after them: the nodes live inside these
  // namespaces.
  Netns client_, node_;
  WgKeyPair ours_, theirs_;
  std::unique_ptr<WireguardGoNode> wggo_;
  std::unique_ptr<OurNode> ours_node_;
};

TEST_F(WgInterop, OursInitiatesHandshakeAndPingsBothWays) {
  StartNode();
  // Now() drops the fraction, so a handshake within the current second could carry the very same
  // number. One second less keeps the bound below it.
  int64_t before = Now() - 1;
  // With keepalive 0 and no traffic our side has nothing to send, and the node has no endpoint for
  // us, so the handshake waits for the Set below.
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), kNodeEndpoint, 0));
  // Setting the keepalive on the running device starts the handshake at once.
  ASSERT_TRUE(ours_node_->Set("public_key=" + theirs_.PublicHex() +
                              "\nupdate_only=true\npersistent_keepalive_interval=25\n"));
  EXPECT_TRUE(ours_node_->WaitHandshake(theirs_.PublicHex(), before, seconds(5)));
  EXPECT_GT(*wggo_->LatestHandshake(ours_.public_b64), 0);
  ExpectPingBothWays();
  auto [rx, tx] = *wggo_->Transfer(ours_.public_b64);
  EXPECT_GT(rx, 0u);
  EXPECT_GT(tx, 0u);
  // GetValue returns text, hence the comparison with the string "0" and not a number.
  EXPECT_NE(ours_node_->GetValue(theirs_.PublicHex(), "rx_bytes"), "0");
  EXPECT_NE(ours_node_->GetValue(theirs_.PublicHex(), "tx_bytes"), "0");
}

TEST_F(WgInterop, OursRespondsToTheNodesHandshake) {
  // No endpoint is given, so our side cannot begin. The listen port is fixed because the node must
  // be told in advance where to find us.
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), "", 0, 0, 51820));
  StartNode("192.0.2.1:51820");
  EXPECT_TRUE(Ping(node_, kOurTunnel, 3)) << "node -> client (node initiates)";
  EXPECT_EQ(ours_node_->GetValue(theirs_.PublicHex(), "endpoint"), kNodeEndpoint)
      << "learned from the handshake";
  // Our configuration held no endpoint, so this direction depends on the one learned from the
  // node's packets.
  EXPECT_TRUE(Ping(client_, kNodeTunnel, 3));
}

TEST_F(WgInterop, BulkTcpBothWays) {
  StartNode();
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), kNodeEndpoint, 25));
  // The ping completes the handshake first, so the two-second measurement does not include it.
  ASSERT_TRUE(Ping(client_, kNodeTunnel, 2));
  for (bool reverse : {false, true}) {
    auto r = Iperf(node_, kNodeTunnel, client_, 2, reverse);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_GT(r->bits_per_second, 20e6) << (reverse ? "node -> ours" : "ours -> node");
  }
}

// The offloading TUN and bind carry the same traffic, checksums and all.
TEST_F(WgInterop, OffloadTunAndBindAgainstWireguardGo) {
  StartNode();
  // The mark is set here too, so the offloading bind is exercised with a marked socket.
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), kNodeEndpoint, 25, kMark), false, {}, true);
  ExpectPingBothWays();
  for (bool reverse : {false, true}) {
    auto r = Iperf(node_, kNodeTunnel, client_, 2, reverse);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_GT(r->bits_per_second, 20e6) << (reverse ? "node -> ours" : "ours -> node");
  }
}

TEST_F(WgInterop, ForcedRekeyKeepsTrafficFlowing) {
  StartNode();
  // WireGuard rekeys after 120 s, and 120 x 0.02 = 2.4 s, so the ten-second wait below has room
  // for about four rekeys. The node keeps its standard timers, so the early rekey has to come from
  // our side.
  wireguard::DeviceOptions opts;
  opts.timers = wireguard::TimerConfig{}.Scaled(0.02);  // rekey after 2.4 s
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), kNodeEndpoint, 1), false, opts);
  ASSERT_TRUE(ours_node_->WaitHandshake(theirs_.PublicHex(), 0, seconds(5)));
  int64_t first = std::stoll(ours_node_->GetValue(theirs_.PublicHex(), "last_handshake_time_sec"));
  std::string first_ns = ours_node_->GetValue(theirs_.PublicHex(), "last_handshake_time_nsec");
  // Traffic keeps the session in use so that the sender rekeys.
  bool rekeyed = WaitFor(
      [&] {
        (void)Ping(client_, kNodeTunnel, 1);
        auto s = ours_node_->GetValue(theirs_.PublicHex(), "last_handshake_time_sec");
        auto ns = ours_node_->GetValue(theirs_.PublicHex(), "last_handshake_time_nsec");
        // The time stamp comes in two parts. A later second is enough; within the same second a
        // changed nanosecond text counts. From 100 s / "5", both 101 s / "5" and 100 s / "9" are a
        // new handshake, while an unchanged pair is not.
        return std::stoll(s) > first || (std::stoll(s) == first && ns != first_ns);
      },
      seconds(10));
  EXPECT_TRUE(rekeyed);
  ExpectPingBothWays();
}

TEST_F(WgInterop, EndpointChangeAndRebindKeepTheTunnel) {
  // The node gets a second underlay address on the same link, so one running wireguard-go can be
  // reached at either.
  ASSERT_TRUE(node_.Ip({"addr", "add", "192.0.2.3/24", "dev", "veth0"}));
  StartNode();
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), kNodeEndpoint, 25));
  ASSERT_TRUE(Ping(client_, kNodeTunnel, 2));
  // update_only changes the peer that exists and never adds one. The lines not given, such as the
  // allowed range and the keepalive, keep their values.
  ASSERT_TRUE(ours_node_->Set("public_key=" + theirs_.PublicHex() +
                              "\nupdate_only=true\nendpoint=192.0.2.3:51820\n"));
  EXPECT_EQ(ours_node_->GetValue(theirs_.PublicHex(), "endpoint"), "192.0.2.3:51820");
  // Only the new address reaches the node now.
  auto drop =
      NftTable::Create(node_, "kbtold",
                       "  counter old { }\n"
                       "  chain input_drop { type filter hook input priority -10; policy accept;\n"
                       "    ip daddr 192.0.2.2 udp dport 51820 counter name old drop\n  }");
  ASSERT_TRUE(drop) << drop.error().what();
  ours_node_->device().SendKeepalivesToPeersWithCurrentKeypair();
  EXPECT_TRUE(Ping(client_, kNodeTunnel, 3)) << "through the new endpoint";
  ASSERT_TRUE(ours_node_->BindUpdate());
  // The node knows our address only from packets it has received. A keepalive from the reopened
  // sockets gives it a current one before it has to send to us.
  ours_node_->device().SendKeepalivesToPeersWithCurrentKeypair();
  EXPECT_TRUE(Ping(client_, kNodeTunnel, 3)) << "after a rebind";
  EXPECT_TRUE(Ping(node_, kOurTunnel, 3)) << "node -> ours after a rebind";
}

TEST_F(WgInterop, ReplacingThePeerMovesToAnotherNode) {
  StartNode();
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), kNodeEndpoint, 25));
  ASSERT_TRUE(Ping(client_, kNodeTunnel, 2));

  auto n2 = Netns::Create("node2");
  ASSERT_TRUE(n2);
  ASSERT_TRUE(ConnectVeth(client_, *n2, [] {
    VethSpec s = VethSpec::Addresses("198.51.100.1/24", "198.51.100.2/24");
    // The client already holds one end of the first veth, so this end needs a name of its own
    // there.
    s.name_a = "veth1";
    return s;
  }()));
  auto k2 = GenerateKeyPair();
  ASSERT_TRUE(k2);
  // The second node has the same tunnel address as the first. The ping target therefore stays the
  // same, and the configured peer alone decides which node answers.
  auto node2 =
      WireguardGoNode::Start(*n2, WgNodeSpec::OnePeer(*k2, std::string(kNodeTunnel) + "/24",
                                                      ours_.public_b64, "", {"100.64.0.1/32"}));
  ASSERT_TRUE(node2) << node2.error().what();

  // The new peer takes the old one's place in a single Set. The private key is not named, so our
  // identity stays the one the second node was configured with.
  ASSERT_TRUE(
      ours_node_->Set("replace_peers=true\npublic_key=" + k2->PublicHex() +
                      "\nendpoint=198.51.100.2:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                      "persistent_keepalive_interval=25\n"));
  auto get = ours_node_->Get();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->find("public_key=" + theirs_.PublicHex()), std::string::npos)
      << "old peer still there";
  EXPECT_TRUE(Ping(client_, kNodeTunnel, 3));
  // The first node is still running and owns the same tunnel address, so the ping alone would not
  // show who replied.
  EXPECT_GT(*node2->LatestHandshake(ours_.public_b64), 0) << "the new node made the handshake";
  EXPECT_GT(node2->Transfer(ours_.public_b64)->first, 0u);
}

// The node's packets are rewritten to come from 192.0.2.3 after the handshake.
class WgRoaming : public WgInterop, public ::testing::WithParamInterface<bool> {};

TEST_P(WgRoaming, NewSourceAddressMovesTheEndpointOnlyWithRoamingOn) {
  const bool no_roaming = GetParam();
  ASSERT_TRUE(node_.Ip({"addr", "add", "192.0.2.3/24", "dev", "veth0"}));
  StartNode();
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), kNodeEndpoint, 1), no_roaming);
  ASSERT_TRUE(Ping(client_, kNodeTunnel, 2));
  // The rule changes just the source of the node's outgoing WireGuard packets, after the handshake
  // has set the endpoint to 192.0.2.2. The payload is untouched, so the packets still
  // authenticate.
  auto moved =
      NftTable::Create(node_, "kbtroam",
                       "  chain post { type filter hook postrouting priority 0; policy accept;\n"
                       "    ip daddr 192.0.2.1 udp sport 51820 ip saddr set 192.0.2.3\n  }");
  ASSERT_TRUE(moved) << moved.error().what();
  // Keepalives and pings from the node now arrive from the new address.
  (void)Ping(node_, kOurTunnel, 3);
  std::string ep = ours_node_->GetValue(theirs_.PublicHex(), "endpoint");
  if (no_roaming) {
    EXPECT_EQ(ep, kNodeEndpoint) << "roaming off, yet the endpoint followed the packet";
  } else {
    EXPECT_EQ(ep, "192.0.2.3:51820") << "roaming on should follow (shows the rewrite works)";
  }
  EXPECT_TRUE(Ping(client_, kNodeTunnel, 2));
}

// The parameter is no_roaming, so true is the case named "Off".
INSTANTIATE_TEST_SUITE_P(RoamingOffAndOn, WgRoaming, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Off" : "On"; });

TEST_F(WgInterop, FirewallMarkIsOnEverySocket) {
  StartNode();
  // The counters go in before our device starts, so its first handshake packet is counted as well.
  auto counter = NftTable::CountMarkedUdp(client_, kMark);
  ASSERT_TRUE(counter) << counter.error().what();
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), kNodeEndpoint, 25, kMark));
  ASSERT_TRUE(Ping(client_, kNodeTunnel, 3));
  ASSERT_TRUE(ours_node_->BindUpdate());  // the mark survives a rebind
  ours_node_->device().SendKeepalivesToPeersWithCurrentKeypair();
  ASSERT_TRUE(Ping(client_, kNodeTunnel, 2));
  uint64_t udp = *counter->CounterPackets("udp_out");
  uint64_t marked = *counter->CounterPackets("marked");
  // Without this lower bound the equality below would also hold for 0 and 0.
  EXPECT_GT(marked, 3u);
  EXPECT_EQ(marked, udp) << "some UDP left without the mark";
  // An empty peer key reads a value of the device itself.
  EXPECT_EQ(ours_node_->GetValue("", "fwmark"), std::to_string(kMark));
}

TEST_F(WgInterop, OursAgainstOurs) {
  auto n = OurNodeSpec();
  n.ifname = "kwg1";
  n.tunnel_addr = std::string(kNodeTunnel) + "/24";
  // The same helper with the roles swapped: their private key and our public key. This end has a
  // port and no endpoint, so the other one has to initiate.
  n.config = PeerConfig(theirs_, ours_.PublicHex(), "", 0, 0, 51820);
  auto node = OurNode::Start(node_, n);
  ASSERT_TRUE(node) << node.error().what();
  StartOurs(PeerConfig(ours_, theirs_.PublicHex(), kNodeEndpoint, 25));
  ExpectPingBothWays();
  // A bound of 0 accepts a handshake of any age, since the pings have already caused one.
  EXPECT_TRUE((*node)->WaitHandshake(ours_.PublicHex(), 0, seconds(2)));
  for (bool reverse : {false, true}) {
    auto r = Iperf(node_, kNodeTunnel, client_, 2, reverse);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_GT(r->bits_per_second, 20e6);
  }
}

}  // namespace
}  // namespace kelbo::netns_testing
