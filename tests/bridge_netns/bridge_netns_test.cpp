// A WireGuard session through the bridge: wireguard-go in a client namespace sends to the
// bridge's local UDP address; the node namespace runs the node-side bridge in front of a
// wireguard-go node whose UDP port cannot be reached from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "kelbo-engine/ladder/bridge.h"
#include "testbed/bridge/node_bridge.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"
#include "tests/prerequisite.h"

namespace kelbo {
namespace {

using namespace std::chrono_literals;
using netns_testing::Netns;

// The WireGuard client listens on this port and AllowLocalPort names it to the bridge, so both
// uses must stay the same number.
constexpr uint16_t kClientWgPort = 51821;
constexpr const char* kToken = "grant-token";

class BridgeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_testing::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto c = Netns::Create("brc");
    auto n = Netns::Create("brn");
    ASSERT_TRUE(c && n);
    client_ = std::move(*c);
    node_ = std::move(*n);
    ASSERT_TRUE(netns_testing::ConnectVeth(
        client_, node_, netns_testing::VethSpec::Addresses("192.0.2.1/24", "192.0.2.2/24")));
    // WireGuard's UDP port is closed to the outside: only the bridge gets through.
    auto drop = netns_testing::NftTable::Create(
        node_, "kbtbrdrop",
        "  counter dropped { }\n"
        "  chain input_drop {\n"
        "    type filter hook input priority -10; policy accept;\n"
        "    iifname != \"lo\" meta l4proto udp counter name dropped drop\n"
        "  }");
    ASSERT_TRUE(drop) << drop.error().message();
    drop_ = std::move(*drop);

    auto nk = netns_testing::GenerateKeyPair();
    auto ck = netns_testing::GenerateKeyPair();
    ASSERT_TRUE(nk && ck);
    client_keys_ = *ck;
    auto spec = netns_testing::WgNodeSpec::OnePeer(*nk, "100.64.0.1/24", ck->public_b64, "",
                                                   {"100.64.0.2/32"});
    auto wg_node = netns_testing::WireguardGoNode::Start(node_, spec);
    ASSERT_TRUE(wg_node) << wg_node.error().message();
    wg_node_ = std::move(*wg_node);

    {
      // The listen address and the node's loopback port exist in the node's namespace, so the
      // node-side bridge has to start there. It also has to start before the client's bridge,
      // whose configuration needs its pin.
      netns_testing::ScopedNetns in(node_);
      ASSERT_TRUE(in.ok());
      testbed::NodeBridgeOptions o;
      o.listen = "192.0.2.2:8443";
      o.node_udp = "127.0.0.1:51820";
      o.authorize = [](const std::string& t) { return t == kToken; };
      auto nb = testbed::NodeBridge::Start(o);
      ASSERT_TRUE(nb) << nb.error().message();
      node_bridge_ = std::move(*nb);
    }
    {
      // The bridge's sockets and threads belong to the namespace it is opened in.
      netns_testing::ScopedNetns in(client_);
      ASSERT_TRUE(in.ok());
      ladder::BridgeConfig cfg;
      cfg.Address = "192.0.2.2:8443";
      cfg.PinSHA256 = node_bridge_->Pin();
      cfg.Token = kToken;
      auto b = ladder::OpenBridge(base::Context::Background(), cfg);
      ASSERT_TRUE(b) << b.error().message();
      bridge_ = *b;
    }
    bridge_->AllowLocalPort(kClientWgPort);

    netns_testing::WgNodeSpec cs;
    cs.keys = *ck;
    cs.listen_port = kClientWgPort;
    cs.tunnel_addr = "100.64.0.2/24";
    netns_testing::WgPeerSpec peer;
    peer.public_b64 = nk->public_b64;
    peer.endpoint = bridge_->LocalAddr();
    peer.allowed_ips = {"100.64.0.1/32"};
    // A keepalive each second makes the client send without any user traffic, so the session comes
    // up, and resumes after an interruption, without waiting for data.
    peer.persistent_keepalive = 1;
    cs.peers.push_back(peer);
    auto wg_client = netns_testing::WireguardGoNode::Start(client_, cs);
    ASSERT_TRUE(wg_client) << wg_client.error().message();
    wg_client_ = std::move(*wg_client);
  }

  // GoogleTest runs this even when SetUp failed or skipped, so bridge_ may still be null here.
  void TearDown() override {
    if (bridge_) bridge_->Close();
    wg_client_.Stop();
    wg_node_.Stop();
  }

  // Members are destroyed in reverse order, so the namespaces, declared first, outlive the
  // bridges, the WireGuard nodes and the packet filter that live in them.
  Netns client_;
  Netns node_;
  netns_testing::NftTable drop_;
  netns_testing::WgKeyPair client_keys_;
  netns_testing::WireguardGoNode wg_node_;
  netns_testing::WireguardGoNode wg_client_;
  std::unique_ptr<testbed::NodeBridge> node_bridge_;
  std::shared_ptr<ladder::Bridge> bridge_;
};

TEST_F(BridgeNetns, HandshakePingAndBulkThroughTls) {
  ASSERT_TRUE(netns_testing::Ping(client_, "100.64.0.1", 5)) << bridge_->Stats();
  auto hs = wg_node_.LatestHandshake(client_keys_.public_b64);
  ASSERT_TRUE(hs);
  // WireGuard reports 0 for a peer that has never completed a handshake.
  EXPECT_GT(*hs, 0);
  // The node saw its peer behind the node-side bridge's loopback relay.
  auto ep = wg_node_.PeerEndpoint(client_keys_.public_b64);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->rfind("127.0.0.1:", 0), 0u) << *ep;

  auto up = netns_testing::Iperf(node_, "100.64.0.1", client_, 2);
  ASSERT_TRUE(up) << up.error().message();
  // The last argument reverses the direction, so the data now flows from the node to the client.
  auto down = netns_testing::Iperf(node_, "100.64.0.1", client_, 2, true);
  ASSERT_TRUE(down) << down.error().message();
  std::printf("TCP over WireGuard over the bridge: up %.1f Mbit/s, down %.1f Mbit/s\n",
              up->bits_per_second / 1e6, down->bits_per_second / 1e6);
  // The floor of 1 Mbit/s shows that bulk data flows at all; it is not a performance target.
  EXPECT_GT(up->bits_per_second, 1e6);
  EXPECT_GT(down->bits_per_second, 1e6);
  EXPECT_FALSE(bridge_->Done().Closed());
}

TEST_F(BridgeNetns, SessionSurvivesAReconnect) {
  ASSERT_TRUE(netns_testing::Ping(client_, "100.64.0.1", 3));
  // Taken before the drop, so that the wait below is for the end of this very session and not of
  // one made by a later Reconnect.
  ladder::Signal first = bridge_->Done();
  node_bridge_->DropAll();
  ASSERT_TRUE(first.WaitFor(base::Context::Background().WithTimeout(5s)));
  ASSERT_TRUE(bridge_->Err());
  {
    // Reconnecting opens new sockets, which must belong to the client's namespace just as the
    // first ones did.
    netns_testing::ScopedNetns in(client_);
    ASSERT_TRUE(bridge_->Reconnect(base::Context::Background()));
  }
  // The WireGuard client was neither restarted nor given a new endpoint, so this ping gets through
  // only if the bridge still serves the local address it had before.
  EXPECT_TRUE(netns_testing::Ping(client_, "100.64.0.1", 5)) << bridge_->Stats();
}

}  // namespace
}  // namespace kelbo
