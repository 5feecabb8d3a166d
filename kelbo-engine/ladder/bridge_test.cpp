// The bridge against the test bed's node bridge on loopback, with a UDP echo as the node's
// WireGuard port and a plain UDP socket as the WireGuard device.
#include "kelbo-engine/ladder/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testbed/bridge/node_bridge.h"

namespace kelbo::ladder {
namespace {

using namespace std::chrono_literals;
using testbed::FrameHeader;
using testbed::Script;
using testbed::ServerFrame;

// A UDP socket on 127.0.0.1 with an ephemeral port.
class Udp {
 public:
  Udp() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // The port stays zero here, so bind makes the kernel pick a free one; getsockname then writes
    // the chosen port back into the same struct.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Asks for a 4 MiB receive buffer, so that a burst can wait in the kernel while a test is busy
    // elsewhere instead of being dropped. The kernel may grant less.
    int big = 4 << 20;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Fd() const { return fd_.Get(); }

  // Takes "ip:port" as LocalAddr and Addr give it. The address must be numeric IPv4, since
  // inet_pton resolves no names, and a port that is no number makes stoi throw.
  void SendTo(const std::string& addr, const std::string& data) const {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::sendto(fd_.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram within `wait`, or nullopt.
  std::optional<std::string> Recv(std::chrono::milliseconds wait = 2000ms) const {
    pollfd p{fd_.Get(), POLLIN, 0};
    // A timeout (0) and a poll error (negative) look the same to the caller: nothing arrived.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so recv never cuts a datagram
    // short.
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    // An empty datagram gives an empty string, which stays distinct from nullopt.
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// The node's WireGuard port: echoes every datagram back to its sender.
class Echo {
 public:
  Echo() : thread_([this] { Run(); }) {}
  // Run looks at the flag at least once per 50 ms poll, so the join is short. It must finish
  // before sock_ is destroyed, because the thread still uses it.
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  std::string Addr() const { return sock_.Addr(); }

 private:
  void Run() {
    std::string buf(65536, '\0');
    while (!stop_) {
      pollfd p{sock_.Fd(), POLLIN, 0};
      // The short timeout exists for the destructor: a poll without limit would never see stop_ on
      // a quiet socket.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock_.Fd(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
      // Zero counts as success, so an empty datagram is echoed too.
      if (n >= 0) {
        ::sendto(sock_.Fd(), buf.data(), static_cast<size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  Udp sock_;
  std::atomic<bool> stop_{false};
  // Declared last on purpose: members are built in order of declaration, and Run uses sock_ and
  // stop_ as soon as the thread starts.
  std::thread thread_;
};

// Calls the predicate about every 5 ms until it holds or the time is up, so it must be cheap and
// harmless to repeat. The final call after the loop catches a condition that became true during
// the last sleep.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds within = 3000ms) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Gives each test its own echo, device and node, so counters, scripts and seen frames start fresh.
// The path under test is device_, bridge, node_, echo_ and back. Tests hold their bridges in local
// variables, which are gone before the fixture's members are.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::NodeBridgeOptions o;
    o.node_udp = echo_.Addr();
    // Any other token is turned down, which the "bad token" case below sees as upgrade 401.
    o.authorize = [](const std::string& t) { return t == "good-token"; };
    auto nb = testbed::NodeBridge::Start(o);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null node_.
    ASSERT_TRUE(nb) << nb.error().message();
    node_ = std::move(*nb);
  }

  // A configuration the unscripted node accepts. Failure tests take it and spoil one field, so
  // that the error can only come from that field.
  BridgeConfig Config() const {
    BridgeConfig c;
    c.Address = node_->Address();
    c.PinSHA256 = node_->Pin();
    c.Token = "good-token";
    c.Timeout = 3s;
    return c;
  }

  // For tests that need a working bridge. It allows device_'s port as well, because a new bridge
  // forwards for nobody. Tests that expect a refusal, or an empty allow list, call OpenBridge
  // themselves. Returns null on failure, so callers assert the result before using it.
  std::shared_ptr<Bridge> Open(BridgeConfig c) {
    auto b = OpenBridge(base::Context::Background(), std::move(c));
    EXPECT_TRUE(b) << b.error().message();
    if (!b) return nullptr;
    (*b)->AllowLocalPort(device_.Port());
    return *b;
  }
  std::shared_ptr<Bridge> Open() { return Open(Config()); }

  // Sends through the bridge and expects the echo back.
  void RoundTrip(Bridge& b, const std::string& data) {
    // Expects device_ to have no unread datagram: the next one received is taken for the echo, and
    // an older one would fail the comparison.
    device_.SendTo(b.LocalAddr(), data);
    auto got = device_.Recv();
    // A fatal assertion in a helper ends only the helper; the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(got) << "no echo for " << data.size() << " bytes; " << b.Stats();
    EXPECT_EQ(*got, data);
  }

  // An error without a StageError yields the stage "none", so a comparison fails with a readable
  // value instead of following a null pointer. Keep the error alive while using the reference.
  static const StageError& Stage(const base::Error& e) {
    static const StageError none{"none", ""};
    const StageError* s = e.As<StageError>();
    return s ? *s : none;
  }

  // Members are destroyed in reverse order, so the node stops before the echo it forwards to.
  Echo echo_;
  Udp device_;
  std::unique_ptr<testbed::NodeBridge> node_;
};

TEST_F(BridgeTest, RelaysDatagramsBothWays) {
  auto b = Open();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->LocalAddr().rfind("127.0.0.1:", 0), 0u);
  // Sizes around the edges of the frame format: 125 is the last length that fits the header's
  // 7-bit field, 126 the first that needs the 16-bit one. 65535 - 28 = 65507 is the largest UDP
  // payload over IPv4, after 20 bytes of IP header and 8 of UDP header.
  for (size_t n : {1, 125, 126, 1420, 65535 - 28}) {
    std::string d(n, '\0');
    // The bytes depend on both position and size, so shifted data or leftovers of the previous
    // datagram show. For n = 125 they begin 125, 156, 187.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(i * 31 + n);
    RoundTrip(*b, d);
  }
  // One datagram each way for each of the five sizes; the exact string also fixes the format that
  // other tests search.
  EXPECT_EQ(b->Stats(), "local→node=5 node→local=5 local_read_errors=0");
  EXPECT_FALSE(b->Done().Closed());
  EXPECT_FALSE(b->Err());
  for (const auto& f : node_->Seen()) {
    EXPECT_EQ(f.opcode, kOpBinary);
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
  }
}

TEST_F(BridgeTest, BulkInWindows) {
  auto b = Open();
  ASSERT_TRUE(b);
  constexpr int kRounds = 100;
  constexpr int kWindow = 32;  // below the queue's 64, so nothing is dropped
  std::string d(1200, 'x');
  int got = 0;
  // Each window is read back before the next is sent, so while nothing is lost at most 32
  // datagrams are under way.
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kWindow; ++i) {
      d[0] = static_cast<char>(i);
      device_.SendTo(b->LocalAddr(), d);
    }
    for (int i = 0; i < kWindow; ++i) {
      auto e = device_.Recv();
      // Leaves only this window's reads. A loss costs one Recv timeout and shows in the total,
      // which should be 100 * 32 = 3200.
      if (!e) break;
      EXPECT_EQ(e->size(), d.size());
      ++got;
    }
  }
  EXPECT_EQ(got, kRounds * kWindow) << b->Stats();
}

TEST_F(BridgeTest, HandshakeShowsTls13AlpnNoSniAndTheRequest) {
  auto b = Open();
  ASSERT_TRUE(b);
  auto clients = node_->Clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_FALSE(clients[0].sent_sni);
  EXPECT_EQ(clients[0].alpn, "http/1.1");
  EXPECT_EQ(clients[0].version, "TLSv1.3");
  const std::string& req = clients[0].request;
  // rfind with position 0 matches only at the start, so this is a prefix test: the request line
  // and Host must come first, in this order.
  EXPECT_EQ(req.rfind("GET /wg HTTP/1.1\r\nHost: " + node_->Address() + "\r\n", 0), 0u) << req;
  // The line breaks on both sides tie the match to a whole header line, not to part of a longer
  // value.
  EXPECT_NE(req.find("\r\nAuthorization: Bearer good-token\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
}

TEST_F(BridgeTest, UpperCasePinMatches) {
  BridgeConfig c = Config();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& ch : c.PinSHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto b = Open(c);
  ASSERT_TRUE(b);
  RoundTrip(*b, "hello");
}

TEST_F(BridgeTest, FailedAttemptsNameTheirStage) {
  // Each case bends one side: script changes how the node behaves, change spoils the client's
  // configuration. A null change leaves the configuration valid.
  struct Case {
    const char* name;
    Script script;
    std::function<void(BridgeConfig&)> change;
    std::string stage;
    std::string detail;  // exact, or a prefix when it ends in '*'
  };
  // The error quotes the first 16 characters of the fingerprint the node presented, not of the pin
  // expected. So a wrong pin shows the real certificate's prefix, and a swapped certificate shows
  // the other one's.
  const std::string real16 = node_->Pin().substr(0, 16);
  const std::string other16 = node_->OtherPin().substr(0, 16);
  Script wrong_cert;
  wrong_cert.wrong_certificate = true;
  Script tls12;
  tls12.tls12_only = true;
  Script busy;
  busy.upgrade_status = 503;
  // Here the status is the right one, 101, and only the accept value is wrong, so the expected
  // detail reads "upgrade 101" although the upgrade failed.
  Script bad_accept;
  bad_accept.bad_accept = true;
  const Case cases[] = {
      {"pin differs",
       {},
       [](BridgeConfig& c) { c.PinSHA256 = std::string(64, 'a'); },
       "pin",
       "certificate fingerprint " + real16 + "… is not the catalog pin"},
      {"node shows another certificate", wrong_cert, nullptr, "pin",
       "certificate fingerprint " + other16 + "… is not the catalog pin"},
      {"TLS 1.2 only", tls12, nullptr, "tls", "*"},
      {"bad token", {}, [](BridgeConfig& c) { c.Token = "stale"; }, "upgrade", "upgrade 401"},
      {"refused upgrade", busy, nullptr, "upgrade", "upgrade 503"},
      {"wrong accept value", bad_accept, nullptr, "upgrade", "upgrade 101"},
      {"unparsable address",
       {},
       [](BridgeConfig& c) { c.Address = "127.0.0.1"; },
       "tcp",
       "dial tcp 127.0.0.1: address 127.0.0.1: missing port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every pass, also when empty, so that one case's script does not leak into the next.
    node_->SetScript(c.script);
    BridgeConfig cfg = Config();
    if (c.change) c.change(cfg);
    auto b = OpenBridge(base::Context::Background(), cfg);
    ASSERT_FALSE(b);
    const StageError& se = Stage(b.error());
    EXPECT_EQ(se.Stage, c.stage) << b.error().message();
    // A lone "*" leaves an empty prefix, which matches any text: for TLS 1.2 only the stage is
    // checked, as the wording comes from the TLS library. A detail must not be empty, since back()
    // needs a character.
    if (c.detail.back() == '*') {
      EXPECT_EQ(se.Detail.rfind(c.detail.substr(0, c.detail.size() - 1), 0), 0u) << se.Detail;
    } else {
      EXPECT_EQ(se.Detail, c.detail);
    }
    EXPECT_EQ(b.error().message(), "tls path: " + se.Stage + ": " + se.Detail);
  }
  // Failed attempts must also let go of their connections. The node notices a closed peer a little
  // later, hence the wait.
  EXPECT_TRUE(Eventually([&] { return node_->OpenConnections() == 0; }));
}

TEST_F(BridgeTest, RefusedTcp) {
  ASSERT_TRUE(node_->SetRefuseTcp(true));
  auto b = OpenBridge(base::Context::Background(), Config());
  ASSERT_FALSE(b);
  EXPECT_EQ(Stage(b.error()).Stage, "tcp");
  EXPECT_EQ(Stage(b.error()).Detail,
            "dial tcp " + node_->Address() + ": connect: Connection refused");
}

TEST_F(BridgeTest, ControlCharactersNeverReachTheNode) {
  BridgeConfig c = Config();
  // Written unchecked into the request, the line break would end the Authorization header and
  // start a second one.
  c.Token = "good-token\r\nX-Injected: 1";
  auto b = OpenBridge(base::Context::Background(), c);
  ASSERT_FALSE(b);
  EXPECT_EQ(Stage(b.error()).Stage, "upgrade");
  EXPECT_NE(Stage(b.error()).Detail.find("control character"), std::string::npos);

  c = Config();
  c.Address = node_->Address() + "\n";
  b = OpenBridge(base::Context::Background(), c);
  ASSERT_FALSE(b);
  EXPECT_EQ(Stage(b.error()).Stage, "tcp");
  EXPECT_NE(Stage(b.error()).Detail.find("control character"), std::string::npos);
  // Covers both attempts: even the bad token, reported under the "upgrade" stage, is refused
  // before any connection is made.
  EXPECT_EQ(node_->Accepted(), 0u);
}

TEST_F(BridgeTest, ControlHookSeesEverySocketAndCanRefuse) {
  // The hook holds a reference to this vector, so it is declared before the bridge and outlives
  // it.
  std::vector<std::string> seen;
  BridgeConfig c = Config();
  c.Control = [&](const std::string& net, const std::string& addr, int fd) -> base::Status {
    EXPECT_GE(fd, 0);
    seen.push_back(net + " " + addr);
    return {};
  };
  auto b = Open(c);
  ASSERT_TRUE(b);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "tcp4 " + node_->Address());
  // The bridge keeps the hook with its configuration, so the new link's socket passes through it
  // as well and the count goes from one to two.
  ASSERT_TRUE(b->Reconnect(base::Context::Background()));
  EXPECT_EQ(seen.size(), 2u);

  // A refusal by the hook counts as a failure of the "tcp" stage, and the hook's own text must
  // survive in the detail.
  c.Control = [](const std::string&, const std::string&, int) -> base::Status {
    return base::Fail("setsockopt SO_MARK: Operation not permitted");
  };
  auto refused = OpenBridge(base::Context::Background(), c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Stage(refused.error()).Stage, "tcp");
  EXPECT_NE(Stage(refused.error()).Detail.find("SO_MARK"), std::string::npos);
}

TEST_F(BridgeTest, AttemptsEndAtTheirTimeOrTheCallersContext) {
  // A TCP listener that accepts and never speaks TLS.
  UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nobody calls accept, but the kernel completes TCP handshakes from the backlog by itself. So
  // the connect succeeds and the attempt stalls waiting for the TLS answer, which is why the stage
  // below is "tls".
  ASSERT_EQ(::listen(silent.Get(), 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&sa), &len);

  BridgeConfig c = Config();
  c.Address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  c.Timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto b = OpenBridge(base::Context::Background(), c);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(b);
  EXPECT_EQ(Stage(b.error()).Stage, "tls");
  EXPECT_EQ(Stage(b.error()).Detail, "context deadline exceeded");
  // Generous slack over the 300 ms timeout for slow machines, yet well below the 3 s default of
  // Config.
  EXPECT_LT(took, 1500ms);

  // A node that takes the request and never answers; the caller cancels.
  Script hold;
  hold.hold_request = true;
  node_->SetScript(hold);
  auto ctx = base::Context::Background().WithCancel();
  // Cancels at 200 ms, long before the 3 s timeout in Config, so the error has to be the
  // cancellation and not a deadline.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  b = OpenBridge(ctx, Config());
  took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(b);
  EXPECT_EQ(Stage(b.error()).Stage, "upgrade");
  EXPECT_EQ(Stage(b.error()).Detail, "context canceled");
  EXPECT_LT(took, 1500ms);
}

TEST_F(BridgeTest, HostileOrFailingNodeEndsTheLink) {
  struct Case {
    const char* name;
    std::string bytes;
    Script::Then then;
    std::string error;  // empty: any error
    bool with_answer = false;
  };
  // 0x82 is a final binary frame. 65536 is one more than the accepted 65535, and 1 << 63 is
  // 9223372036854775808; both send a header without payload, so the length alone must be refused.
  // The bytes 03 e8 are close code 1000. A TLS close between frames is a plain "EOF", one inside a
  // header or payload "unexpected EOF". With with_answer set, the frame arrives in the same TLS
  // record as the upgrade response, so bytes read beyond the response must still be parsed.
  const Case cases[] = {
      {"fragmented", ServerFrame(kOpBinary, "abc", false), Script::Then::kHold,
       "message is fragmented"},
      {"continuation", ServerFrame(kOpContinuation, "abc"), Script::Then::kHold,
       "message is fragmented"},
      {"oversized", FrameHeader(0x82, 65536), Script::Then::kHold,
       "message of 65536 bytes is longer than a datagram"},
      {"length 2^63", FrameHeader(0x82, uint64_t{1} << 63), Script::Then::kHold,
       "message of 9223372036854775808 bytes is longer than a datagram"},
      {"close frame", ServerFrame(kOpClose, "\x03\xe8"), Script::Then::kHold,
       "the node closed the connection"},
      {"close frame in the answer's record", ServerFrame(kOpClose, ""), Script::Then::kHold,
       "the node closed the connection", true},
      {"clean end", "", Script::Then::kCloseNotify, "EOF"},
      {"truncated header", FrameHeader(0x82, 100).substr(0, 1), Script::Then::kCloseNotify,
       "unexpected EOF"},
      {"close in the middle of a frame", FrameHeader(0x82, 100) + "0123456789",
       Script::Then::kCloseNotify, "unexpected EOF"},
      {"dropped connection", "", Script::Then::kDrop, ""},
      {"dropped in the middle of a frame", FrameHeader(0x82, 100) + "01234", Script::Then::kDrop,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.after_upgrade = c.bytes;
    s.then = c.then;
    s.with_answer = c.with_answer;
    node_->SetScript(s);
    auto b = Open();
    ASSERT_TRUE(b);
    // The link may already have failed by now; the signal then is simply closed and the wait
    // returns at once.
    Signal done = b->Done();
    ASSERT_TRUE(done.WaitFor(base::Context::Background().WithTimeout(3s)));
    auto err = b->Err();
    ASSERT_TRUE(err);
    // How a dropped connection is reported can vary, so those cases only require that some reason
    // is given.
    if (!c.error.empty()) {
      EXPECT_EQ(err->message(), c.error);
    } else {
      EXPECT_FALSE(err->message().empty());
    }
    // Datagrams sent now wait in the queue; nothing crashes, Close is prompt.
    device_.SendTo(b->LocalAddr(), "late");
    auto start = std::chrono::steady_clock::now();
    b->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST_F(BridgeTest, PingIsAnsweredWithAMaskedPong) {
  Script s;
  s.after_upgrade = ServerFrame(kOpPing, std::string("\x01\x02\x03\x04", 4));
  node_->SetScript(s);
  auto b = Open();
  ASSERT_TRUE(b);
  // The device has sent nothing yet, so the first frame the node sees can only be the pong.
  ASSERT_TRUE(Eventually([&] { return !node_->Seen().empty(); }));
  auto f = node_->Seen().front();
  EXPECT_EQ(f.opcode, kOpPong);
  EXPECT_TRUE(f.masked);
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(f.payload, std::string("\x01\x02\x03\x04", 4));
  // Shows that the ping was consumed whole and the frame stream is still in step.
  RoundTrip(*b, "still alive");
}

TEST_F(BridgeTest, EarlyFramesIgnoredOpcodesAndFramesSplitAcrossManyRecords) {
  Script s;
  // The binary frame comes before the device has spoken: nobody to give it to.
  s.after_upgrade = ServerFrame(kOpBinary, "early") + ServerFrame(kOpText, "text") +
                    ServerFrame(kOpPong, "p") + ServerFrame(0x3, "reserved");
  s.record_size = 1;  // every relayed frame one byte per TLS record
  node_->SetScript(s);
  auto b = Open();
  ASSERT_TRUE(b);
  // The wait matters: the early frame must be handled while there is no sender. If the device
  // spoke first, "early" would be delivered to it and taken for the echo. The space after the 1
  // keeps 10 and above from matching.
  ASSERT_TRUE(Eventually([&] { return b->Stats().find(" node→local=1 ") != std::string::npos; }));
  RoundTrip(*b, std::string(1400, 'q'));
  RoundTrip(*b, std::string(3, 'r'));
  EXPECT_FALSE(b->Done().Closed());
  // Three from the node are the early frame, counted though nobody received it, and two echoes.
  // The text, pong and reserved frames are not counted.
  EXPECT_EQ(b->Stats(), "local→node=2 node→local=3 local_read_errors=0");
}

TEST_F(BridgeTest, ATruncatedFrameThatHangsDoesNotBlockClose) {
  Script s;
  s.after_upgrade = FrameHeader(0x82, 100) + "0123";
  s.then = Script::Then::kHold;
  node_->SetScript(s);
  auto b = Open();
  ASSERT_TRUE(b);
  Signal done = b->Done();
  // Only 4 of the promised 100 bytes arrive. While the connection stays open that is a frame in
  // progress and no error, so the link must not end by itself.
  EXPECT_FALSE(done.WaitFor(base::Context::Background().WithTimeout(200ms)));
  auto start = std::chrono::steady_clock::now();
  b->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Close has to wake the blocked reader, and the signal taken before Close must be the one that
  // closes.
  EXPECT_TRUE(done.Closed());
  ASSERT_TRUE(b->Err());
  EXPECT_EQ(b->Err()->message(), kClosedConnection);
  b->Close();  // once only
}

TEST_F(BridgeTest, OnlyTheAllowedDeviceUsesTheBridge) {
  // Opened directly, because the fixture's Open would already allow device_.
  auto b = OpenBridge(base::Context::Background(), Config());
  ASSERT_TRUE(b);
  auto bridge = *b;
  Udp intruder;
  // Nobody allowed yet: the first sender takes nothing.
  intruder.SendTo(bridge->LocalAddr(), "me first");
  EXPECT_FALSE(intruder.Recv(300ms));
  bridge->AllowLocalPort(device_.Port());
  intruder.SendTo(bridge->LocalAddr(), "me first again");
  RoundTrip(*bridge, "device");
  EXPECT_FALSE(intruder.Recv(100ms));
  // The intruder's two datagrams appear in neither counter: they are turned away before being
  // queued.
  EXPECT_EQ(bridge->Stats(), "local→node=1 node→local=1 local_read_errors=0");
  // A device that goes away stops getting the node's datagrams.
  bridge->DisallowLocalPort(device_.Port());
  device_.SendTo(bridge->LocalAddr(), "gone");
  EXPECT_FALSE(device_.Recv(300ms));
  // Frames are told apart by payload length: "me first" has 8 bytes, the allowed "device" 6.
  for (const auto& f : node_->Seen()) EXPECT_NE(f.length, std::string("me first").size());
}

TEST_F(BridgeTest, LatestAllowedSenderGetsTheNodesDatagrams) {
  auto b = Open();
  ASSERT_TRUE(b);
  Udp knock;  // a throwaway device, then the tunnel's own
  b->AllowLocalPort(knock.Port());
  knock.SendTo(b->LocalAddr(), "knock");
  // The knock socket was the latest allowed sender, so the echo is its own. The device's datagram
  // below then moves the destination, though both ports stay allowed.
  EXPECT_EQ(knock.Recv().value_or(""), "knock");
  RoundTrip(*b, "tunnel");
  EXPECT_FALSE(knock.Recv(100ms));
}

TEST_F(BridgeTest, ReconnectReplacesTheLinkAndDropsStaleDatagrams) {
  auto b = Open();
  ASSERT_TRUE(b);
  RoundTrip(*b, "before");
  Signal first = b->Done();
  node_->DropAll();
  ASSERT_TRUE(first.WaitFor(base::Context::Background().WithTimeout(3s)));
  for (int i = 0; i < 10; ++i) device_.SendTo(b->LocalAddr(), "stale");
  // 1 for "before" plus 10 stale ones: datagrams are counted even while the link is down. Waiting
  // for all 11 ensures none arrives after the reconnect, where it would rightly cross the new link
  // and upset the frame count.
  ASSERT_TRUE(Eventually([&] { return b->Stats().rfind("local→node=11 ", 0) == 0; }));
  size_t before = node_->Seen().size();

  ASSERT_TRUE(b->Reconnect(base::Context::Background()));
  // Done belongs to the current link, so it must be fetched again after each reconnect; the first
  // signal stays closed for good.
  Signal second = b->Done();
  EXPECT_FALSE(second.Closed());
  EXPECT_FALSE(b->Err());
  RoundTrip(*b, "after");
  auto seen = node_->Seen();
  ASSERT_EQ(seen.size(), before + 1);  // only "after" crossed the new link
  EXPECT_EQ(seen.back().length, 5u);
  EXPECT_FALSE(device_.Recv(200ms));

  // A second reconnect fails the current link with the replacement's reason.
  ASSERT_TRUE(b->Reconnect(base::Context::Background()));
  EXPECT_TRUE(second.Closed());
  RoundTrip(*b, "third");
}

TEST_F(BridgeTest, UpdateConfigWaitsForTheNextReconnect) {
  auto b = Open();
  ASSERT_TRUE(b);
  BridgeConfig bad = Config();
  bad.PinSHA256 = node_->OtherPin();
  b->UpdateConfig(bad);
  RoundTrip(*b, "live link untouched");
  // Reconnect reads the stored configuration, so the wrong pin set above takes effect only here.
  auto st = b->Reconnect(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(Stage(st.error()).Stage, "pin");
  // The failed attempt left the old link as it was.
  EXPECT_FALSE(b->Done().Closed());
  RoundTrip(*b, "old link still up");
  b->UpdateConfig(Config());
  ASSERT_TRUE(b->Reconnect(base::Context::Background()));
  RoundTrip(*b, "new link");
}

TEST_F(BridgeTest, ReconnectAfterCloseLeavesNothingOpen) {
  auto b = Open();
  ASSERT_TRUE(b);
  b->Close();
  // An unchanged count shows that Reconnect on a closed bridge gives up before dialling, not
  // after.
  size_t accepted = node_->Accepted();
  auto st = b->Reconnect(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kClosedConnection);
  EXPECT_EQ(node_->Accepted(), accepted);
  EXPECT_TRUE(Eventually([&] { return node_->OpenConnections() == 0; }));
  ASSERT_TRUE(b->Err());
  EXPECT_EQ(b->Err()->message(), kClosedConnection);
}

TEST_F(BridgeTest, CloseWhileAnotherThreadReconnects) {
  for (int i = 0; i < 20; ++i) {
    auto b = Open();
    ASSERT_TRUE(b);
    // The result is ignored because either side may win the race; what counts is the state
    // afterwards.
    std::thread t([&] { (void)b->Reconnect(base::Context::Background()); });
    // Delays from 0 to 19 * 150 = 2850 microseconds let Close land at different points of the
    // reconnect.
    std::this_thread::sleep_for(std::chrono::microseconds(i * 150));
    b->Close();
    t.join();
    EXPECT_TRUE(b->Done().Closed());
  }
  // A link that finished connecting just as the bridge closed must be shut down too, or its
  // connection would stay open here.
  EXPECT_TRUE(Eventually([&] { return node_->OpenConnections() == 0; }));
}

TEST_F(BridgeTest, AHandshakeAnswerGoesToTheDeviceThatStartedIt) {
  auto b = Open();
  ASSERT_TRUE(b);
  // Two throwaway devices: the first starts a handshake, the second starts its own later.
  Udp first;
  b->AllowLocalPort(first.Port());
  // Builds the parts of a WireGuard handshake message that matter for routing: the type in byte 0,
  // three zero bytes, and an index in little-endian order at index_at. 0x11223344 is stored as 44
  // 33 22 11. The remainder is filler.
  auto message = [](uint8_t type, size_t size, size_t index_at, uint32_t index) {
    std::string m(size, '\x5a');
    m[0] = static_cast<char>(type);
    m[1] = m[2] = m[3] = 0;
    for (int i = 0; i < 4; ++i) m[index_at + i] = static_cast<char>(index >> (8 * i));
    return m;
  };
  // An initiation is 148 bytes with the sender's index at offset 4. Passing through the bridge, it
  // ties that index to the port it came from.
  const std::string init1 = message(1, 148, 4, 0x11223344);
  first.SendTo(b->LocalAddr(), init1);
  EXPECT_EQ(first.Recv().value_or(""), init1);  // the echo: to the latest sender
  const std::string init2 = message(1, 148, 4, 0x55667788);
  device_.SendTo(b->LocalAddr(), init2);
  EXPECT_EQ(device_.Recv().value_or(""), init2);

  // The node's answer to the first handshake (the echo of one the device sends) reaches the
  // first device although the second spoke last; so does a cookie reply.
  const std::string response = message(2, 92, 8, 0x11223344);
  device_.SendTo(b->LocalAddr(), response);
  EXPECT_EQ(first.Recv().value_or(""), response);
  const std::string cookie = message(3, 64, 4, 0x11223344);
  device_.SendTo(b->LocalAddr(), cookie);
  EXPECT_EQ(first.Recv().value_or(""), cookie);
  // An answer to an index nobody here started, and data, go to the latest sender.
  const std::string stray = message(2, 92, 8, 0x01010101);
  device_.SendTo(b->LocalAddr(), stray);
  EXPECT_EQ(device_.Recv().value_or(""), stray);
  RoundTrip(*b, "data");

  // A device given up gets nothing more, not even answers to its own handshakes.
  b->DisallowLocalPort(first.Port());
  // The same response that reached the first device earlier now falls back to the latest sender,
  // so disallowing a port must also end the use of its remembered indexes.
  device_.SendTo(b->LocalAddr(), response);
  EXPECT_EQ(device_.Recv().value_or(""), response);
  EXPECT_FALSE(first.Recv(100ms));
}

}  // namespace
}  // namespace kelbo::ladder
