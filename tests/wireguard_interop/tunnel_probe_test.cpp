// The engine's tunnel over our device against a wireguard-go node: the handshake wait, a
// restarted handshake, and the usefulness probe's three answers (a resolver answers, only
// echo replies come back, the node drops everything).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kelbo-engine/wg/tunnel.h"
#include "kelbo-engine/wireguard/tun_linux.h"
#include "tests/netns/netns.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"
#include "tests/prerequisite.h"

namespace kelbo::wg {
namespace {

namespace nt = netns_testing;
using namespace std::chrono_literals;

// Brings the engine's tunnel up over a TUN device and checks how it judges the path behind it.
// SetUp starts the node, creates the TUN and tunnel in the client namespace, configures the
// interface and waits for a handshake, so a test body begins with a live session. The probe tests
// then vary what lies beyond the node's tunnel interface and compare the answer, while the last
// test renews the handshake and rebinds the sockets.
constexpr const char* kTunnelIP = "100.64.0.1";
constexpr const char* kResolver = "100.64.0.53";

class TunnelProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto c = nt::Netns::Create("tpc");
    auto n = nt::Netns::Create("tpn");
    ASSERT_TRUE(c && n);
    client_ = std::move(*c);
    node_ = std::move(*n);
    ASSERT_TRUE(
        nt::ConnectVeth(client_, node_, nt::VethSpec::Addresses("192.0.2.1/24", "192.0.2.2/24")));
    auto ko = nt::GenerateKeyPair();
    auto kn = nt::GenerateKeyPair();
    ASSERT_TRUE(ko && kn);
    auto wggo = nt::WireguardGoNode::Start(
        node_,
        nt::WgNodeSpec::OnePeer(*kn, "100.64.0.2/24", ko->public_b64, "", {"100.64.0.1/32"}));
    ASSERT_TRUE(wggo) << wggo.error().what();
    wggo_ = std::make_unique<nt::WireguardGoNode>(std::move(*wggo));
    // The node owns the resolver's address even when no DNS server runs, so its kernel answers
    // echo requests there. That separates "no DNS" from "nothing at all".
    ASSERT_TRUE(node_.Ip({"addr", "add", std::string(kResolver) + "/32", "dev", "lo"}));

    UpConfig cfg;
    cfg.PrivateKey = ko->private_key;
    cfg.PeerKey = kn->public_key;
    cfg.Endpoint = "192.0.2.2:51820";
    cfg.KeepaliveSec = 25;
    cfg.Fwmark = 30320;
    cfg.NoRoaming = true;
    {
      // A TUN device and sockets belong to the namespace the thread is in when they are created,
      // so both calls stay inside this scope.
      nt::ScopedNetns in(client_);
      auto tun = wireguard::CreateTun("kelbo0", 1420);
      ASSERT_TRUE(tun) << tun.error().what();
      auto t = Up(*tun, logx::Logger(), cfg);
      ASSERT_TRUE(t) << t.error().what();
      tunnel_ = std::move(*t);
    }
    ASSERT_TRUE(client_.Ip({"addr", "add", std::string(kTunnelIP) + "/24", "dev", "kelbo0"}));
    ASSERT_TRUE(client_.Ip({"link", "set", "kelbo0", "up"}));
    auto ctx = base::Context::Background().WithTimeout(6s);
    ASSERT_TRUE(tunnel_->AwaitHandshake(ctx, std::chrono::system_clock::now(), 1500ms));
  }

  void TearDown() override {
    // tunnel_ is still empty when SetUp skipped or stopped early.
    if (tunnel_) tunnel_->Close();
    tunnel_.reset();
    wggo_.reset();
  }

  int Probe(std::chrono::nanoseconds timeout) {
    return tunnel_->Probe(base::Context::Background(), kTunnelIP, kResolver, timeout);
  }

  nt::Netns client_, node_;
  std::unique_ptr<nt::WireguardGoNode> wggo_;
  std::unique_ptr<Tunnel> tunnel_;
};

TEST_F(TunnelProbe, UsefulWhenTheResolverAnswers) {
  auto dns = nt::DnsAnswerer::Start(node_, kResolver);
  ASSERT_TRUE(dns) << dns.error().what();
  EXPECT_EQ(Probe(4s), kProbeUseful);
  EXPECT_GE((*dns)->queries(), 1);
  Stats s = tunnel_->Stats();
  EXPECT_GT(s.RxBytes, 0u);
  EXPECT_GT(s.TxBytes, 0u);
  EXPECT_TRUE(s.HandshakeAge(std::chrono::system_clock::now()).second);
}

TEST_F(TunnelProbe, AnErrorAnswerStillCounts) {
  // Response code 2 is a DNS server failure. The reply still crossed the tunnel both ways, which
  // is what the probe measures.
  auto dns = nt::DnsAnswerer::Start(node_, kResolver, /*rcode=*/2);
  ASSERT_TRUE(dns);
  EXPECT_EQ(Probe(4s), kProbeUseful);
}

TEST_F(TunnelProbe, OnlyEchoRepliesGiveTwo) {
  // No answerer is started, so echo replies alone come back. The check allows 100 ms less than the
  // 1500 ms time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Probe(1500ms), kProbeNoDNS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms)
      << "waits out the time-out for a DNS answer";
}

TEST_F(TunnelProbe, SilentNodeGivesOne) {
  // The rule matches packets that leave the node's tunnel interface after decryption. The
  // encrypted UDP arrives on the veth and passes, so the session stays alive while the probe's
  // packets vanish.
  auto drop = nt::NftTable::Create(
      node_, "kbtsilent",
      "  chain input_drop { type filter hook input priority -10; policy accept;\n"
      "    iifname \"" +
          wggo_->ifname() + "\" drop\n  }");
  ASSERT_TRUE(drop) << drop.error().what();
  EXPECT_EQ(Probe(1500ms), kProbeNothing);
}

TEST_F(TunnelProbe, RestartedHandshakeAndKickKeepTheTunnel) {
  auto since = std::chrono::system_clock::now() + 1100ms;  // only a handshake after now counts
  ASSERT_TRUE(tunnel_->Rehandshake());
  auto ctx = base::Context::Background().WithTimeout(6s);
  EXPECT_TRUE(tunnel_->AwaitHandshake(ctx, since, 1500ms));
  {
    nt::ScopedNetns in(client_);  // the rebind opens its sockets here
    ASSERT_TRUE(tunnel_->Kick());
  }
  // Traffic is checked after both steps, so it has to pass with the renewed session and the
  // reopened sockets.
  EXPECT_TRUE(nt::Ping(client_, "100.64.0.2", 2));
}

}  // namespace
}  // namespace kelbo::wg
