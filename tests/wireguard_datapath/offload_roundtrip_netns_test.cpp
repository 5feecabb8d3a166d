// Two of our devices on the TUN device and bind a live tunnel uses (offloads on when the
// kernel has them), across two namespaces joined by veth. A TCP stream written in 64 KiB
// pieces leaves the sender's TCP stack as super-packets that the device cuts into segments,
// seals, sends in segmented UDP messages, opens and coalesces again on the other side: the
// bytes that arrive must be exactly the bytes sent, in both directions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelbo-engine/wireguard/defaults_linux.h"
#include "tests/netns/netns.h"
#include "tests/netns/our_node.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"
#include "tests/prerequisite.h"

namespace kelbo::netns_testing {
namespace {

// Sets up a tunnel between two namespaces and sends one long TCP stream through it, with the test
// parameter choosing which end writes. Each end hashes what it handles and reports through its own
// StreamResult, which is read only after both threads have joined. The order matters: link, server
// node, client node, a ping to prove the tunnel, then the listener, and last the two stream
// threads.
constexpr const char* kClientUnderlay = "192.0.2.1/24";
constexpr const char* kServerUnderlay = "192.0.2.2/24";
constexpr const char* kClientTunnel = "100.64.0.1";
constexpr const char* kServerTunnel = "100.64.0.2";
constexpr uint16_t kTcpPort = 5299;
// 48 MiB is exactly 768 pieces of 64 KiB, so the writer, which counts whole pieces, stops at this
// very number.
constexpr size_t kStreamBytes = size_t{48} << 20;
constexpr size_t kPiece = 64 * 1024;

// Owns one descriptor and closes it once, which is why copying is ruled out. A negative value
// means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An empty error means no failure was recorded; the digest is filled in only when a stream reaches
// its end.
struct StreamResult {
  size_t bytes = 0;
  std::array<uint8_t, 32> digest{};
  std::string error;
};

// Hashes piece by piece, so neither end has to keep the stream in memory. Final ends the hash and
// is called once, last.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Add(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::array<uint8_t, 32> Final() {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

void SetTimeouts(int fd) {
  // A stalled tunnel then ends in an error after 20 seconds instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Writes kStreamBytes of seeded noise to `fd` in kPiece writes.
void WriteStream(int fd, StreamResult& r) {
  // The fixed seed repeats the same bytes on each run, and noise makes lost, doubled or swapped
  // segments show in the digest.
  std::mt19937_64 rng(0x6b656c626f);
  std::vector<uint8_t> buf(kPiece);
  Digest d;
  while (r.bytes < kStreamBytes) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(buf.data() + i, &v, 8);
    }
    size_t off = 0;
    while (off < buf.size()) {
      // A send may take only part of the piece, hence the loop. The flag turns a closed connection
      // into an error instead of a signal that would kill the process.
      const ssize_t n = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        r.error = std::string("send: ") + std::strerror(errno);
        return;
      }
      off += static_cast<size_t>(n);
    }
    d.Add(buf.data(), buf.size());
    r.bytes += buf.size();
  }
  ::shutdown(fd, SHUT_WR);
  // The write side has just been shut down; that is what gives the reader its end of stream.
  r.digest = d.Final();
}

void ReadStream(int fd, StreamResult& r) {
  std::vector<uint8_t> buf(kPiece);
  Digest d;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero means the other end has finished, the one way to leave the loop with a digest.
    if (n == 0) break;
    if (n < 0) {
      r.error = std::string("recv: ") + std::strerror(errno);
      return;
    }
    d.Add(buf.data(), static_cast<size_t>(n));
    r.bytes += static_cast<size_t>(n);
  }
  r.digest = d.Final();
}

class OffloadRoundTrip : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto c = Netns::Create("dpc");
    auto s = Netns::Create("dps");
    ASSERT_TRUE(c && s);
    client_ = std::move(*c);
    server_ = std::move(*s);
    ASSERT_TRUE(
        ConnectVeth(client_, server_, VethSpec::Addresses(kClientUnderlay, kServerUnderlay)));
    auto kc = GenerateKeyPair();
    auto ks = GenerateKeyPair();
    ASSERT_TRUE(kc && ks);
    // Each node gets its own key pair and the other's public key. Only the client is told an
    // endpoint; the server learns the client's from its first valid packet.
    server_node_ = Start(server_, *ks, *kc, kServerTunnel, "listen_port=51820\n", "");
    client_node_ = Start(client_, *kc, *ks, kClientTunnel, "", "endpoint=192.0.2.2:51820\n");
    ASSERT_TRUE(server_node_ && client_node_);
    // Completes the handshake before the stream starts, so a broken tunnel fails here.
    ASSERT_TRUE(Ping(client_, kServerTunnel, 3));
  }

  std::unique_ptr<OurNode> Start(const Netns& ns, const WgKeyPair& self, const WgKeyPair& peer,
                                 const std::string& tunnel, const std::string& iface_extra,
                                 const std::string& peer_extra) {
    OurNodeSpec spec;
    spec.make_tun = wireguard::CreateDefaultTun;
    spec.make_bind = wireguard::NewDefaultBind;
    spec.tunnel_addr = tunnel + "/24";
    // Order counts: interface lines come first, and public_key opens the peer that the lines after
    // it describe.
    spec.config = "private_key=" + self.PrivateHex() + "\n" + iface_extra +
                  "replace_peers=true\npublic_key=" + peer.PublicHex() + "\n" + peer_extra +
                  "allowed_ip=100.64.0.0/24\n";
    auto n = OurNode::Start(ns, spec);
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    return n ? std::move(*n) : nullptr;
  }

  // Members are destroyed in reverse order, so the nodes go before the namespaces they run in.
  Netns client_, server_;
  std::unique_ptr<OurNode> client_node_, server_node_;
};

TEST_P(OffloadRoundTrip, LargeTcpStreamArrivesExactly) {
  const bool server_sends = GetParam();
  StreamResult sent, received;
  std::string listen_error;
  int lfd = -1;
  {
    // Sockets belong to the namespace they are made in.
    NsThread t(server_, [&] {
      lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kTcpPort);
      inet_pton(AF_INET, kServerTunnel, &a.sin_addr);
      const int one = 1;
      ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0) {
        listen_error = std::strerror(errno);
      }
    });
  }
  Fd listener(lfd);
  ASSERT_TRUE(listen_error.empty()) << listen_error;
  NsThread server(server_, [&] {
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return;
    SetTimeouts(conn.get());
    // Each thread writes to a different result, so the two need no lock.
    server_sends ? WriteStream(conn.get(), sent) : ReadStream(conn.get(), received);
  });
  NsThread client(client_, [&] {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    SetTimeouts(fd.get());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTcpPort);
    inet_pton(AF_INET, kServerTunnel, &a.sin_addr);
    // On failure the error goes to the client's own result, and the listener is shut down to wake
    // the server's accept, which has no timeout.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      (server_sends ? received : sent).error = std::string("connect: ") + std::strerror(errno);
      ::shutdown(listener.get(), SHUT_RDWR);
      return;
    }
    server_sends ? ReadStream(fd.get(), received) : WriteStream(fd.get(), sent);
  });
  client.Join();
  server.Join();
  EXPECT_TRUE(sent.error.empty()) << sent.error;
  EXPECT_TRUE(received.error.empty()) << received.error;
  EXPECT_EQ(sent.bytes, kStreamBytes);
  EXPECT_EQ(received.bytes, kStreamBytes);
  EXPECT_EQ(received.digest, sent.digest);
  // TCP resends what is lost, so equal digests could hide dropped packets; these counters would
  // show them.
  for (OurNode* n : {client_node_.get(), server_node_.get()}) {
    const auto drops = n->device().Drops();
    EXPECT_EQ(drops.decrypt_failed, 0u);
    EXPECT_EQ(drops.oversized, 0u);
    EXPECT_EQ(drops.too_short, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, OffloadRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? std::string("ServerSends")
                                             : std::string("ClientSends");
                         });

}  // namespace
}  // namespace kelbo::netns_testing
