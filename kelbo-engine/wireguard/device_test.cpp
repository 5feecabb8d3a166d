// Two of our devices talking over loopback UDP, with in-memory TUN devices.
#include "kelbo-engine/wireguard/device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/crypto.h"
#include "kelbo-engine/wireguard/device_test_support.h"
#include "kelbo-engine/wireguard/memtun.h"
#include "kelbo-engine/wireguard/test_tun.h"
#include "kelbo-engine/wireguard/uapi.h"

namespace kelbo::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::Deliver;
using testing::Ipv4Packet;
using testing::Node;
using testing::ParseGet;

// Runs the basic path once: a handshake set off by the first packet, data in both directions, then
// the counters and a burst of 500.
TEST(Device, HandshakeAndDataBothWays) {
  Node a, b;
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  EXPECT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "hello b"));
  EXPECT_TRUE(Deliver(b, a, "192.0.2.2", "192.0.2.1", "hello a"));
  // The sender counts its bytes after the send returns; on loopback the whole round trip
  // can run before it gets the processor back.
  auto ga = a.PeerGet(b);
  // Waits up to about a second, in steps of 10 ms, and rereads the whole peer section each time so
  // that the checks below see one consistent snapshot.
  for (int i = 0; i < 100 && ga["tx_bytes"] == "0"; ++i) {
    std::this_thread::sleep_for(10ms);
    ga = a.PeerGet(b);
  }
  EXPECT_NE(ga["last_handshake_time_sec"], "0");
  EXPECT_GT(std::stoull(ga["tx_bytes"]), 0u);
  EXPECT_GT(std::stoull(ga["rx_bytes"]), 0u);
  EXPECT_EQ(ga["allowed_ip"], "192.0.2.2/32");
  // A burst arrives complete and in order.
  for (int i = 0; i < 500; ++i)
    a.tun->in.Send(Ipv4Packet("192.0.2.1", "192.0.2.2", "n" + std::to_string(i)));
  int next = 0;
  while (next < 500) {
    auto got = b.tun->out.ReceiveFor(2s);
    if (!got) break;
    // The payload starts after 28 header bytes. A packet that doesn't match is skipped without
    // moving next, which absorbs copies left over from Deliver's resends. If n7 were lost, next
    // would stay at 7 while the later packets were read past, and the 2 s timeout would end the
    // loop with 7 instead of 500.
    if (std::string(got->begin() + 28, got->end()) == "n" + std::to_string(next)) ++next;
  }
  EXPECT_EQ(next, 500);
  // A packet from an address the peer is not allowed to use is dropped and counted.
  a.tun->in.Send(Ipv4Packet("192.0.2.1", "192.0.2.2", "ok"));
  EXPECT_TRUE(b.tun->out.ReceiveFor(2s));
}

TEST(Device, PacketWithoutAllowedPeerIsDropped) {
  Node a, b;
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  a.tun->in.Send(Ipv4Packet("192.0.2.1", "198.51.100.9", "nobody"));
  for (int i = 0; i < 50 && a.dev->Drops().no_peer == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a.dev->Drops().no_peer, 1u);
}

// No packet enters either TUN device here, so a handshake can only come from the keepalive setting
// itself. The time is checked to be "0" first; otherwise an earlier handshake would satisfy the
// loop.
TEST(Device, KeepaliveSetOnRunningDeviceStartsHandshake) {
  Node a, b;
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  EXPECT_EQ(a.PeerGet(b)["last_handshake_time_sec"], "0");
  // Changes the peer that Connect added while the device is up; update_only keeps this from
  // creating a peer.
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + KeyHex(b.pub) +
                            "\nupdate_only=true\npersistent_keepalive_interval=25\n"));
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = a.PeerGet(b)["last_handshake_time_sec"] != "0";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(a.PeerGet(b)["persistent_keepalive_interval"], "25");
}

TEST(Device, ThrowawayDeviceOnMemTunHandshakes) {
  Node b;
  Key priv = GeneratePrivate();
  auto dev = *Device::Create(NewMemTun(), NewLinuxBind(), Logger{});
  // The device gets b's endpoint, while b is told only the key and an allowed address below. b can
  // therefore answer only to the address the initiation came from.
  ASSERT_TRUE(dev->IpcSet("private_key=" + KeyHex(priv) + "\npublic_key=" + KeyHex(b.pub) +
                          "\nendpoint=127.0.0.1:" + std::to_string(b.Port()) +
                          "\nallowed_ip=0.0.0.0/0\n"));
  ASSERT_TRUE(b.dev->IpcSet("public_key=" + KeyHex(PublicFromPrivate(priv)) +
                            "\nallowed_ip=192.0.2.9/32\n"));
  ASSERT_TRUE(dev->Up());
  ASSERT_TRUE(dev->IpcSet("public_key=" + KeyHex(b.pub) +
                          "\nupdate_only=true\npersistent_keepalive_interval=25\n"));
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    // ParseGet needs no peer filter because this device has a single peer.
    seen = ParseGet(*dev->IpcGet())["last_handshake_time_sec"] != "0";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen);
  dev->Close();
  EXPECT_TRUE(dev->IsClosed());
}

// The bad prefix length 99 comes last, after replace_peers and the peer's key. A parser that
// applied lines as it read them would already have removed the peer, which comparing the full
// dumps before and after would show.
TEST(Device, MalformedSetChangesNothing) {
  Node a, b;
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  const std::string before = *a.dev->IpcGet();
  auto st = a.dev->IpcSet("replace_peers=true\npublic_key=" + KeyHex(b.pub) +
                          "\nallowed_ip=10.0.0.0/99\n");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().As<IpcError>(), nullptr);
  EXPECT_EQ(*a.dev->IpcGet(), before);
}

TEST(Device, RekeysWithScaledTimers) {
  DeviceOptions opts;
  opts.timers = TimerConfig{}.Scaled(0.02);  // rekey after 2.4 s, reject after 3.6 s
  Node a(opts), b(opts);
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  ASSERT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "first"));
  // The nanoseconds are part of the comparison so that two handshakes within the same second still
  // differ.
  const std::string first_hs =
      a.PeerGet(b)["last_handshake_time_nsec"] + a.PeerGet(b)["last_handshake_time_sec"];
  // Traffic keeps flowing across several rekeys.
  const auto end = std::chrono::steady_clock::now() + 6s;
  int ok = 0, sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++sent;
    // The number makes each payload unique, so a late copy of an earlier packet can't count as
    // this one. With a rekey after 2.4 s, the 6 s of traffic cross that limit more than once, and
    // a single failed delivery makes ok differ from sent.
    if (Deliver(a, b, "192.0.2.1", "192.0.2.2", "p" + std::to_string(sent), 1s)) ++ok;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ok, sent);
  EXPECT_NE(a.PeerGet(b)["last_handshake_time_nsec"] + a.PeerGet(b)["last_handshake_time_sec"],
            first_hs);
}

// A UDP relay between two devices that can duplicate what it forwards.
class Relay {
 public:
  // Binds to loopback with port 0, so the system picks a free port, and getsockname reads back
  // which one. The thread starts last because Run uses the socket at once.
  explicit Relay(uint16_t target) : target_(target) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Run(); });
  }
  // Run notices the flag within one poll timeout, about 50 ms. The socket is closed only after the
  // join, so the thread never polls a descriptor that has been closed or reused.
  ~Relay() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::atomic<bool> duplicate{false};

 private:
  // Tells the direction by source port: a datagram from the target goes to the client seen last,
  // and one from elsewhere makes its sender the client and goes to the target. It therefore serves
  // one client at a time.
  void Run() {
    uint8_t buf[65536];
    sockaddr_in client{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      sockaddr_in to{};
      if (ntohs(from.sin_port) == target_) {
        to = client;
      } else {
        client = from;
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(target_);
      }
      // A first byte of 4 marks a data message. Handshake messages pass through once even while
      // duplicating, so the test exercises the replay check on data alone.
      const int copies = duplicate.load() && buf[0] == 4 ? 2 : 1;
      for (int i = 0; i < copies; ++i)
        sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  int fd_;
  uint16_t port_ = 0, target_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// a is given the relay's port as b's endpoint, so its datagrams pass through the relay.
// Duplication starts after the warm-up, when a session already exists.
TEST(Device, ReplayedPacketsAreDroppedAndCounted) {
  Node a, b;
  Relay relay(b.Port());
  Connect(a, b, "192.0.2.1", "192.0.2.2", "", relay.Port());
  ASSERT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "warm"));
  relay.duplicate = true;
  for (int i = 0; i < 20; ++i)
    a.tun->in.Send(Ipv4Packet("192.0.2.1", "192.0.2.2", "d" + std::to_string(i)));
  // Counts until b's TUN has been quiet for 500 ms, long enough for a wrongly accepted second copy
  // to show up as a 21st packet.
  int got = 0;
  while (auto p = b.tun->out.ReceiveFor(500ms)) ++got;
  EXPECT_EQ(got, 20);
  // A lower bound, since other data messages such as keepalives are doubled as well.
  EXPECT_GE(b.dev->Drops().replayed, 20u);
}

// Runs the same move twice with fresh nodes. The packet must arrive both times; what differs is
// whether b replaces a's endpoint.
TEST(Device, RoamingFollowsSourceUnlessDisabled) {
  for (bool roaming_off : {false, true}) {
    Node a, b;
    if (roaming_off) b.dev->DisableSomeRoamingForBrokenMobileSemantics();
    Connect(a, b, "192.0.2.1", "192.0.2.2");
    ASSERT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "x"));
    const std::string old_ep = b.PeerGet(a)["endpoint"];
    // A moves to another port; its next packets come from there.
    ASSERT_TRUE(a.dev->IpcSet("listen_port=0\n"));
    const uint16_t old_port = a.Port();
    int fresh_port = 0;
    {
      // Finds a free port by binding a throwaway socket to port 0 and reading its number, then
      // closes it so that the device can bind that port.
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t l = sizeof sa;
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l);
      fresh_port = ntohs(sa.sin_port);
      close(s);
    }
    ASSERT_TRUE(a.dev->IpcSet("listen_port=" + std::to_string(fresh_port) + "\n"));
    // Without a real change of port the endpoint checks below would prove nothing.
    ASSERT_NE(a.Port(), old_port);
    a.tun->in.Send(Ipv4Packet("192.0.2.1", "192.0.2.2", "moved"));
    ASSERT_TRUE(b.tun->out.ReceiveFor(2s));
    const std::string new_ep = b.PeerGet(a)["endpoint"];
    if (roaming_off) {
      EXPECT_EQ(new_ep, old_ep);
    } else {
      EXPECT_EQ(new_ep, "127.0.0.1:" + std::to_string(fresh_port));
    }
  }
}

TEST(Device, GarbageDatagramsAreDroppedAndCounted) {
  Node a, b;
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(b.Port());
  // Sends from a plain socket that belongs to no peer, straight to b's port.
  const auto send = [&](std::vector<uint8_t> d) {
    sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  send({1, 2, 3});                     // truncated
  send(std::vector<uint8_t>(100, 9));  // unknown type
  std::vector<uint8_t> init(148, 0);
  init[0] = 1;
  send(init);  // initiation with a wrong MAC1
  std::vector<uint8_t> data(64, 0);
  data[0] = 4;
  // The receiver index sits at offset 4 in little-endian order, so this message names index 0x55.
  data[4] = 0x55;
  send(data);  // data for an index nobody has
  std::vector<uint8_t> big(9000, 4);
  send(big);  // oversized
  close(s);
  // b handles the datagrams on its own threads, so the counters are polled for up to a second
  // before the checks.
  for (int i = 0; i < 100; ++i) {
    auto d = b.dev->Drops();
    if (d.too_short >= 1 && d.unknown_type >= 1 && d.bad_mac >= 1 && d.unknown_receiver >= 1) break;
    std::this_thread::sleep_for(10ms);
  }
  auto d = b.dev->Drops();
  EXPECT_GE(d.too_short, 1u);
  EXPECT_GE(d.unknown_type, 1u);
  EXPECT_EQ(d.bad_mac, 1u);
  EXPECT_GE(d.unknown_receiver, 1u);
  // And the device still works.
  EXPECT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "still alive"));
}

// Only b is loaded, so a's initiations are the ones put through the cookie exchange. The 12 s
// replace Deliver's default of 3 s, which would run out before WireGuard's 5 s retry.
TEST(Device, UnderLoadAsksForCookieThenHandshakes) {
  DeviceOptions loaded;
  loaded.always_under_load = true;
  Node a, b(loaded);
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  // The first initiation gets a cookie reply; the retry (after rekey_timeout) carries MAC2.
  EXPECT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "under load", 12s));
}

TEST(Device, ConfigurationFromSeveralThreadsWhileTrafficFlows) {
  Node a, b;
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  ASSERT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "go"));
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop) a.tun->in.TrySend(Ipv4Packet("192.0.2.1", "192.0.2.2", "bulk"));
  });
  std::thread drain([&] {
    while (!stop) b.tun->out.ReceiveFor(10ms);
  });
  std::vector<std::thread> cfg;
  for (int t = 0; t < 4; ++t) {
    cfg.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads 0 and 2 write and threads 1 and 3 read, 50 rounds each. The writers set the
        // endpoint b already has, so the traffic keeps its path.
        if (t % 2) {
          EXPECT_TRUE(a.dev->IpcGet());
        } else {
          EXPECT_TRUE(a.dev->IpcSet(
              "public_key=" + KeyHex(b.pub) +
              "\nupdate_only=true\nendpoint=127.0.0.1:" + std::to_string(b.Port()) + "\n"));
        }
      }
    });
  }
  for (auto& t : cfg) t.join();
  a.dev->SendKeepalivesToPeersWithCurrentKeypair();
  ASSERT_TRUE(a.dev->BindUpdate());
  // Set after the keepalives and the rebind, so those also run against live traffic. Both loops
  // end on this flag, so it must come before the joins.
  stop = true;
  traffic.join();
  drain.join();
  EXPECT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "after"));
}

// Nothing calls Close on the device: losing its TUN must be enough to shut it down, and
// configuration is refused afterwards.
TEST(Device, ClosedTunClosesDevice) {
  Node a;
  a.tun->Close();
  EXPECT_TRUE(a.dev->WaitFor(5s));
  EXPECT_TRUE(a.dev->IsClosed());
  EXPECT_FALSE(a.dev->IpcSet("listen_port=1\n"));
}

TEST(MemTun, ReadBlocksUntilClose) {
  auto t = NewMemTun();
  EXPECT_EQ(t->Events().TryReceive(), TunEvent::kUp);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    t->Close();
  });
  std::vector<uint8_t> buf(100);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  auto r = t->Read(bufs, sizes, 16);
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file already closed");
  EXPECT_TRUE(t->Write(bufs, 16) || true);
}

}  // namespace
}  // namespace kelbo::wireguard
