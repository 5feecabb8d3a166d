/*
 * Checks the tunnel's configuration texts, its counter parsing and its handshake test as plain
 * functions, then the life of a whole device. The text tests compare exact strings built from one
 * shared configuration. The device tests call Up on an in-memory TUN, drive the returned tunnel
 * and judge it by stored endpoints, error texts, log lines and whether the TUN was closed. The
 * last test puts a counting bind under the device and a loopback UDP socket in the peer's place,
 * so the reported port can be compared with the one packets really come from.
 */
#include "kelbo-engine/wg/tunnel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/memtun.h"

namespace kelbo::wg {
namespace {

using namespace std::chrono_literals;

// One repeated byte makes the hex form easy to predict: 0xab gives "ab" 32 times.
Key KeyOf(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

// The common starting point; tests overwrite single fields of the returned copy. A mark of 0 means
// that no mark is set.
UpConfig Config(uint32_t mark, int keepalive) {
  UpConfig c;
  c.PrivateKey = KeyOf(0x11);
  c.PeerKey = KeyOf(0xab);
  c.Endpoint = "192.0.2.7:51820";
  c.KeepaliveSec = keepalive;
  c.Fwmark = mark;
  c.NoRoaming = true;
  return c;
}

// The 64 hex digits of the peer key that Config sets. Change the two together.
const std::string kPeer = "abababababababababababababababababababababababababababababababab";

TEST(Texts, UpWritesTheMarkOnlyWhenSetAndTheKeepaliveOnlySecond) {
  // Comparing the whole text also fixes the order: interface settings first, then the peer's
  // lines.
  EXPECT_EQ(texts::UpFirst(Config(0, 25)),
            "private_key=1111111111111111111111111111111111111111111111111111111111111111\n"
            "replace_peers=true\npublic_key=" +
                kPeer +
                "\nendpoint=192.0.2.7:51820\n"
                "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
  // The newline in front of fwmark shows that it starts a line of its own, between the private key
  // and the peer section.
  EXPECT_NE(texts::UpFirst(Config(30320, 25)).find("\nfwmark=30320\nreplace_peers=true\n"),
            std::string::npos);
  EXPECT_EQ(texts::UpFirst(Config(30320, 25)).find("persistent_keepalive"), std::string::npos);
  // update_only=true limits the second text to a peer that already exists, the one the first text
  // created.
  EXPECT_EQ(texts::UpSecond(Config(0, 25)),
            "public_key=" + kPeer + "\nupdate_only=true\npersistent_keepalive_interval=25\n");
}

TEST(Texts, PeerOperations) {
  EXPECT_EQ(texts::SetEndpoint(KeyOf(0xab), "198.51.100.1:443"),
            "public_key=" + kPeer + "\nupdate_only=true\nendpoint=198.51.100.1:443\n");
  // A kick writes the same text as an endpoint change, even when the endpoint stays as it was.
  EXPECT_EQ(texts::Kick(KeyOf(0xab), "198.51.100.1:443"),
            texts::SetEndpoint(KeyOf(0xab), "198.51.100.1:443"));
  // replace_peers=true drops the old peer with its settings, so this text has to carry the allowed
  // addresses and the keepalive again.
  EXPECT_EQ(texts::ReplacePeer(KeyOf(0xab), "127.0.0.1:40000", 15),
            "replace_peers=true\npublic_key=" + kPeer +
                "\nendpoint=127.0.0.1:40000\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                "persistent_keepalive_interval=15\n");
}

TEST(ParseStats, ReadsCountersAndHandshake) {
  Stats s = ParseStats(
      "private_key=00\npublic_key=ab\nrx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec="
      "1700000000\n"
      "last_handshake_time_nsec=500000000\nrx_bytes=12\n");
  EXPECT_EQ(s.RxBytes, 12u) << "the last value of a repeated key counts";
  EXPECT_EQ(s.TxBytes, 20u);
  EXPECT_EQ(s.LastHandshake, WallTime{} + 1700000000s + 500ms);
  // 1700000010.5 s minus 1700000000.5 s gives exactly 10 s; the half second from the nsec line
  // cancels out.
  auto [age, ok] = s.HandshakeAge(WallTime{} + 1700000010s + 500ms);
  EXPECT_TRUE(ok);
  EXPECT_EQ(age, 10s);

  // Zero seconds mean no handshake, whatever the nanoseconds say. Neither "x1" nor "-3" reads as a
  // counter.
  Stats none = ParseStats(
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=7\nrx_bytes=x1\ntx_bytes=-3\n");
  EXPECT_EQ(none.LastHandshake, WallTime{});
  EXPECT_EQ(none.RxBytes, 0u) << "an unparsable value reads 0";
  EXPECT_EQ(none.TxBytes, 0u);
  auto [age0, ok0] = none.HandshakeAge(std::chrono::system_clock::now());
  EXPECT_FALSE(ok0);
  EXPECT_EQ(age0, 0ns);
}

TEST(HandshakeSince, OneSecondOfSlack) {
  // The limit lies at t - 1 s: a handshake at t - 0.5 s is newer and counts, one at t - 2 s does
  // not.
  const WallTime t = WallTime{} + 1700000000s;
  Stats s;
  s.LastHandshake = t - 500ms;
  EXPECT_TRUE(HandshakeSince(s, t));
  s.LastHandshake = t - 2s;
  EXPECT_FALSE(HandshakeSince(s, t));
  // The zero time is newer than one second before itself, so a bare comparison would say yes here.
  // A missing handshake must still answer no.
  EXPECT_FALSE(HandshakeSince(Stats{}, WallTime{}));
}

// Collects log lines as "level text". The logger's callback keeps a pointer to this object, so it
// must outlive each tunnel that logs to it.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  logx::Logger Logger() {
    return logx::Logger([this](logx::Level lvl, const std::string& text) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(logx::LevelText(lvl)) + " " + text);
    });
  }
};

TEST(Up, OnAMemoryTunConfiguresTheDevice) {
  // Declared before the tunnel, so it is destroyed after it.
  Lines log;
  auto t = Up(wireguard::NewMemTun(), log.Logger(), Config(0, 25));
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ((*t)->Endpoint(), "192.0.2.7:51820");
  Stats s = (*t)->Stats();
  EXPECT_EQ(s.LastHandshake, WallTime{});
  ASSERT_TRUE((*t)->SetEndpoint("192.0.2.8:51820"));
  EXPECT_EQ((*t)->Endpoint(), "192.0.2.8:51820");
  auto bad = (*t)->SetEndpoint("not an endpoint");
  ASSERT_FALSE(bad);
  // rfind with position 0 finds a match only at the start, so the reason after the prefix may
  // vary.
  EXPECT_EQ(bad.error().message().rfind("wg: endpoint not an endpoint refused: ", 0), 0u)
      << bad.error().message();
  EXPECT_EQ((*t)->Endpoint(), "192.0.2.8:51820") << "a refused endpoint is not stored";
  // A refused replacement must leave the stored endpoint alone, just like a refused SetEndpoint.
  ASSERT_FALSE((*t)->ReplacePeer(KeyOf(0xcd), "nowhere"));
  EXPECT_EQ((*t)->Endpoint(), "192.0.2.8:51820");
  ASSERT_TRUE((*t)->ReplacePeer(KeyOf(0xcd), "192.0.2.9:1"));
  ASSERT_TRUE((*t)->Kick());
  ASSERT_TRUE((*t)->Rehandshake());
  // No node answers: the context ends the wait.
  auto ctx = base::Context::Background().WithTimeout(200ms);
  // 200 ms leave room for three full tries of 60 ms, so the wait goes through retries before the
  // context ends it.
  EXPECT_FALSE((*t)->AwaitHandshake(ctx, std::chrono::system_clock::now(), 60ms));
  // With an IPv6 tunnel address the probe is skipped, and a skip counts as useful. Only the
  // warning checked below tells it from a real success.
  EXPECT_EQ((*t)->Probe(base::Context::Background(), "2001:db8::1", "100.64.0.53", 1s),
            kProbeUseful);
  (*t)->Close();
  (*t)->Close();
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.lines.front(), "info wg: device up → 192.0.2.7:51820 keepalive=25s");
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "info wg: endpoint → 192.0.2.8:51820"),
            log.lines.end());
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "info wg: peer replaced → 192.0.2.9:1"),
            log.lines.end());
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "warn wg: probe skipped: tunnel_ip=2001:db8::1 dns=100.64.0.53 are not IPv4"),
            log.lines.end());
  // Close ran twice above; a single line shows that the second call did nothing more.
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "info wg: device closed"), 1);
}

TEST(Up, RefusedConfigurationClosesTheTun) {
  // The test keeps its own reference, so the TUN can still be asked after Up has failed.
  auto tun = wireguard::NewMemTun();
  UpConfig c = Config(0, 25);
  c.Endpoint = "bogus";
  auto t = Up(tun, logx::Logger(), c);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message().rfind("wg: configuration refused: ", 0), 0u) << t.error().message();
  EXPECT_TRUE(tun->Events().Closed()) << "the TUN device handed in was closed";
}

TEST(Up, ProtectFailureClosesTheDevice) {
  UpConfig c = Config(0, 25);
  // Up must give up after the first failure, without calling Protect again.
  int calls = 0;
  c.Protect = [&](wireguard::Bind&) -> base::Status {
    ++calls;
    return base::Fail("no route");
  };
  auto tun = wireguard::NewMemTun();
  auto t = Up(tun, logx::Logger(), c);
  ASSERT_FALSE(t);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.error().message(), "wg: sockets could not be kept out of the tunnel: no route");
  EXPECT_TRUE(tun->Events().Closed());
}

// Counts what the device sends through the standard bind.
class CountingBind : public wireguard::Bind {
 public:
  // The calls go on to a real Linux bind, so packets do reach the loopback peer.
  base::Result<Opened> Open(uint16_t port) override { return inner_->Open(port); }
  base::Status Close() override { return inner_->Close(); }
  base::Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  base::Status Send(std::span<const std::span<const uint8_t>> bufs,
                    const wireguard::Endpoint& ep) override {
    // Counts calls, not datagrams, and counts before sending, so a failed send is included.
    sends.fetch_add(1);
    return inner_->Send(bufs, ep);
  }
  int BatchSize() const override { return inner_->BatchSize(); }
  std::atomic<int> sends{0};

 private:
  std::shared_ptr<wireguard::Bind> inner_ = wireguard::NewLinuxBind();
};

// A TLS bridge lets in only the ports it knows: the device's port must be known before the
// first handshake initiation leaves it, at Up and again after a rebind.
TEST(Up, ReportsItsPortBeforeSendingAndAfterEveryRebind) {
  int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still 0, so the kernel picks a free one; getsockname then reads it back for
  // the endpoint text.
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  auto bind = std::make_shared<CountingBind>();
  std::mutex mu;
  std::vector<std::pair<uint16_t, int>> reports;  // port, sends before the report
  UpConfig c = Config(0, 25);
  c.Endpoint = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  c.Bind = bind;
  // Reading the send counter inside the callback is what proves the order: 0 means no send came
  // before the report. The captured variables are declared before the tunnel and outlive it.
  c.OnListen = [&](uint16_t port) {
    std::lock_guard lk(mu);
    reports.emplace_back(port, bind->sends.load());
  };
  auto t = Up(wireguard::NewMemTun(), logx::Logger(), c);
  ASSERT_TRUE(t) << t.error().what();

  // The keepalive starts a handshake: its initiation comes from the reported port.
  pollfd pfd{peer, POLLIN, 0};
  // Returns 1 once a datagram waits, or 0 after five seconds, which fails the test instead of
  // hanging it.
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  uint8_t buf[256];
  ASSERT_GT(::recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 0);
  {
    // The lock ends with this block. The rebind in Kick runs the callback, which takes the same
    // mutex.
    std::lock_guard lk(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second, 0) << "nothing was sent before the port was reported";
    EXPECT_EQ(reports[0].first, ntohs(from.sin_port));
    EXPECT_EQ(reports[0].first, (*t)->ListenPort());
  }
  ASSERT_TRUE((*t)->Kick());
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(reports.size(), 2u) << "a rebind reports the new port";
    // Compared with ListenPort and not with the first port, so the test doesn't depend on whether
    // the number changes.
    EXPECT_EQ(reports[1].first, (*t)->ListenPort());
  }
  (*t)->Close();
  ::close(peer);
}

}  // namespace
}  // namespace kelbo::wg
