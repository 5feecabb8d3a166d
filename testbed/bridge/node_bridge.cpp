/*
 * Runs a TLS WebSocket server that passes each binary frame from a client to a node as one UDP
 * datagram, and wraps each datagram coming back in a frame of its own. Start makes two
 * certificates, one of them for connections scripted to present the wrong one, and calls Listen,
 * whose thread accepts connections and gives each its own thread in Serve. Serve does the
 * handshake, checks the upgrade request and follows the Script copied at accept time, which may
 * refuse, hold, drop or relay. Contexts derived from root end the threads; mu guards the script,
 * the records and the connection list.
 */
#include "testbed/bridge/node_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/text.h"

namespace kelbo::testbed {

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxRequestHead = 16384;
constexpr size_t kMaxDatagram = 65535;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so a descriptor handed from
// AcceptLoop to a connection's thread and on to Serve is closed once, by its last holder.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// A socket BIO that writes with MSG_NOSIGNAL: a client that resets must not raise SIGPIPE in
// the process that hosts the node (a test, usually).
intptr_t BioWord(BIO* b) { return reinterpret_cast<intptr_t>(BIO_get_data(b)); }
// The BIO's data word packs two things: the descriptor shifted left by one, and in bit 0 whether
// the peer has closed. Descriptor 7 at its end is stored as 15, and 15 >> 1 gives 7 back.
int BioFd(BIO* b) { return static_cast<int>(BioWord(b) >> 1); }
void BioSet(BIO* b, int fd, bool eof) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the data word is the descriptor, not an address
  BIO_set_data(b, reinterpret_cast<void*>((static_cast<intptr_t>(fd) << 1) | (eof ? 1 : 0)));
}
bool BioTransient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
int BioWrite(BIO* b, const char* data, size_t len, size_t* done) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(BioFd(b), data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *done = static_cast<size_t>(n);
    return 1;
  }
  // The retry flag is what makes SSL_get_error report WANT_WRITE for a full socket; without it the
  // same return of 0 counts as a broken connection.
  if (BioTransient(errno)) BIO_set_retry_write(b);
  return 0;
}
int BioRead(BIO* b, char* data, size_t len, size_t* done) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(BioFd(b), data, len, 0);
  if (n > 0) {
    *done = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    // Remembered for the BIO_CTRL_EOF query in BioCtrl, by which OpenSSL tells a closed peer from
    // a failed read. No retry flag is set, since nothing more will come.
    BioSet(b, BioFd(b), true);
  } else if (BioTransient(errno)) {
    BIO_set_retry_read(b);
  }
  return 0;
}
long BioCtrl(BIO* b, int cmd, long, void*) {
  // Writes go straight to the socket, so there is nothing to flush, but the answer must be 1:
  // OpenSSL takes 0 as a failed flush and the handshake would stop.
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return (BioWord(b) & 1) != 0 ? 1 : 0;
  return 0;
}
int BioCreate(BIO* b) {
  BioSet(b, -1, false);
  BIO_set_init(b, 1);
  return 1;
}
BIO* NewBio(int fd) {
  // Built once, on first use, and shared by all connections; the initialisation of a function's
  // static is thread-safe, which matters because each connection's thread calls this. The method
  // has no destroy callback, so freeing the BIO leaves the descriptor open for its Fd to close.
  static BIO_METHOD* const m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "node socket");
    BIO_meth_set_write_ex(meth, BioWrite);
    BIO_meth_set_read_ex(meth, BioRead);
    BIO_meth_set_ctrl(meth, BioCtrl);
    BIO_meth_set_create(meth, BioCreate);
    return meth;
  }();
  BIO* b = BIO_new(m);
  if (b != nullptr) BioSet(b, fd, false);
  return b;
}

std::string SslError() {
  char buf[256];
  unsigned long e = ERR_get_error();
  // The error queue belongs to the thread, and entries left in it would mislead a later
  // SSL_get_error.
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::optional<sockaddr_in> ParseV4(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return std::nullopt;
  try {
    int port = std::stoi(address.substr(colon + 1));
    if (port < 0 || port > 65535) return std::nullopt;
    sa.sin_port = htons(static_cast<uint16_t>(port));
  } catch (...) {
    return std::nullopt;
  }
  return sa;
}

struct Certificate {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
  std::string pin;
};

// Makes a new P-256 key and a certificate signed with that same key, so subject and issuer are
// equal. Both are new on each call, so a pin holds only for the bridge that reported it.
base::Result<Certificate> MakeCertificate(const char* name) {
  Certificate c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  if (!c.key || !c.cert) return base::Fail("node bridge: key: " + SslError());
  X509* x = c.cert.get();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top bit, which keeps the serial within 63 bits and its DER form within
  // eight bytes.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  // Valid from an hour ago, so a client whose clock runs a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 24 * 3600);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name),
                             -1, -1, 0);
  X509_set_issuer_name(x, n);
  if (X509_sign(x, c.key.get(), EVP_sha256()) <= 0)
    return base::Fail("node bridge: sign: " + SslError());
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  if (len <= 0) return base::Fail("node bridge: der: " + SslError());
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), md);
  OPENSSL_free(der);
  // The pin is the hex SHA-256 of the whole DER certificate, not of the public key alone.
  c.pin = base::HexEncode(std::span<const uint8_t>(md, sizeof md));
  return c;
}

// The client's list is a run of names, each after a length byte: http/1.1 arrives as the byte 8
// and eight characters. A length that runs past the end stops the search. With no match the
// handshake goes on without ALPN, and Serve records an empty name.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

base::Result<std::unique_ptr<SSL_CTX, SslCtxFree>> ServerContext(const Certificate& c) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return base::Fail("node bridge: " + SslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx.get(), c.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), c.key.get()) != 1) {
    return base::Fail("node bridge: certificate: " + SslError());
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, nullptr);
  // With partial writes SSL_write_ex may return after taking only part of the data, so callers
  // must go on from the count it reports, as SslWrite does.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Several records per receive; the relay then asks SSL_has_pending, not the socket.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), 64 * 1024);
  return ctx;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// The WebSocket proof that the server read the request: the client's key and the protocol's fixed
// GUID are joined, hashed with SHA-1 and Base64-encoded. The 20-byte hash becomes 28 characters.
std::string AcceptFor(const std::string& key) {
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), md);
  return base::Base64Encode(std::span<const uint8_t>(md, sizeof md));
}

}  // namespace

// Picks the shortest length form unless long_form asks for the eight-byte one. A length of 100 is
// one byte; 300 becomes 126, 1, 44; 65536 becomes 127 and eight bytes, highest first. The mask bit
// is never set, as frames from a server go unmasked.
std::string FrameHeader(uint8_t first_byte, uint64_t length, bool long_form) {
  std::string h(1, static_cast<char>(first_byte));
  if (length <= 125 && !long_form) {
    h.push_back(static_cast<char>(length));
  } else if (length <= 65535 && !long_form) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length));
  } else {
    h.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>(length >> shift));
  }
  return h;
}

std::string ServerFrame(uint8_t opcode, std::string_view payload, bool fin) {
  // The top bit marks the last fragment, so a complete pong, opcode 0xA, starts with 0x8A.
  uint8_t first = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
  return FrameHeader(first, payload.size()) + std::string(payload);
}

struct Conn {
  explicit Conn(base::Context c) : ctx(std::move(c)) {}
  base::Context ctx;  // cancelled to drop the connection
  std::thread thread;
  // Set by the thread after Serve returns, as its last act, so AcceptLoop can join it under mu
  // without waiting for work that needs mu.
  std::atomic<bool> finished{false};
};

struct NodeBridge::Impl {
  NodeBridgeOptions opts;
  sockaddr_in listen_addr{};
  sockaddr_in node_addr{};
  Certificate cert;
  Certificate other;
  std::unique_ptr<SSL_CTX, SslCtxFree> ssl_ctx;
  std::unique_ptr<SSL_CTX, SslCtxFree> other_ctx;

  // Parent of the accept context and of every connection's context: cancelling it ends all the
  // threads, while cancelling a child ends just that one.
  base::Context root = base::Context::Background().WithCancel();

  // Lock order: mu before nothing else; the connection threads take it only briefly.
  mutable std::mutex mu;
  Script script;                           // guarded by mu
  std::vector<SeenFrame> seen;             // guarded by mu
  std::vector<SeenClient> clients;         // guarded by mu
  std::list<std::unique_ptr<Conn>> conns;  // guarded by mu
  size_t accepted = 0;                     // guarded by mu

  // The accept loop; replaced when listening stops and starts again.
  Fd listener;
  // These three are not guarded by mu, so Listen and StopListening must not run at the same time.
  std::optional<base::Context> accept_ctx;
  std::thread accept_thread;

  base::Status Listen();
  void StopListening();
  void AcceptLoop(int lfd, const base::Context& ctx);
  void Serve(Conn& conn, Fd fd, const Script& s);
  void Relay(const base::Context& ctx, SSL* ssl, int fd, const Script& s, std::string in);
  void Record(SeenFrame f) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(f));
  }
};

namespace {

// Waits for `events` on fd, or the context's end (false).
bool WaitFor(const base::Context& ctx, int fd, short events) {
  for (;;) {
    if (ctx.Done()) return false;
    pollfd p[2] = {{fd, events, 0}, {ctx.Fd(), POLLIN, 0}};
    int r = ::poll(p, 2, ctx.PollTimeoutMs());
    if (r < 0 && errno != EINTR) return false;
    // The context wins when both are ready. An error or hang-up on fd counts as ready below, and
    // the caller's next read or write reports it.
    if (p[1].revents != 0 || ctx.Done()) return false;
    if (p[0].revents != 0) return true;
  }
}

bool SslWrite(const base::Context& ctx, SSL* ssl, int fd, std::string_view data,
              size_t record_size = 0) {
  while (!data.empty()) {
    // A record_size above zero caps each write and so each TLS record: 2500 bytes at 1000 go out
    // as 1000, 1000 and 500, whatever the frame boundaries.
    size_t chunk = record_size > 0 ? std::min(record_size, data.size()) : data.size();
    size_t n = 0;
    int r = SSL_write_ex(ssl, data.data(), chunk, &n);
    if (r == 1) {
      data.remove_prefix(n);
      continue;
    }
    int err = SSL_get_error(ssl, r);
    // Either direction can be wanted, since TLS may have to read before it can write. The loop
    // then repeats the call with the same bytes, as OpenSSL requires after an unfinished write.
    if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(ctx, fd, POLLOUT)) return false;
    } else if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFor(ctx, fd, POLLIN)) return false;
    } else {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

// Reads what is there (at least one byte); false at the end or on an error.
bool SslRead(const base::Context& ctx, SSL* ssl, int fd, std::string& into) {
  char buf[16384];
  for (;;) {
    size_t n = 0;
    int r = SSL_read_ex(ssl, buf, sizeof buf, &n);
    if (r == 1) {
      into.append(buf, n);
      return true;
    }
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFor(ctx, fd, POLLIN)) return false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(ctx, fd, POLLOUT)) return false;
    } else {
      ERR_clear_error();
      return false;
    }
  }
}

// Closes nothing itself: a linger time of zero makes the later close send a TCP reset instead of
// an orderly end. The Fd that owns the descriptor does the closing.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// Used for the first start and again after SetRefuseTcp(false). The address is read back after
// binding, so a port of 0 turns into the one the kernel chose, and a later call binds that same
// port again.
base::Status NodeBridge::Impl::Listen() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0)
    return base::Fail(std::string("node bridge: socket: ") + base::ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) != 0 ||
      ::listen(fd.Get(), 64) != 0) {
    return base::Fail(std::string("node bridge: listen: ") + base::ErrnoText(errno));
  }
  socklen_t len = sizeof listen_addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&listen_addr), &len);
  listener = std::move(fd);
  accept_ctx = root.WithCancel();
  // The thread gets copies of the descriptor number and the context, so it never reads listener or
  // accept_ctx, which StopListening resets.
  accept_thread =
      std::thread([this, lfd = listener.Get(), c = *accept_ctx] { AcceptLoop(lfd, c); });
  return {};
}

// The thread is joined before the descriptor closes, so it cannot poll a number that has been
// reused. Connections already accepted go on, as their contexts come from root and not from
// accept_ctx. Calling this when nothing listens does nothing.
void NodeBridge::Impl::StopListening() {
  if (accept_ctx) accept_ctx->Cancel();
  if (accept_thread.joinable()) accept_thread.join();
  accept_ctx.reset();
  listener.Reset();
}

void NodeBridge::Impl::AcceptLoop(int lfd, const base::Context& ctx) {
  while (WaitFor(ctx, lfd, POLLIN)) {
    Fd fd(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.Get() < 0) continue;
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the new connection is in the list, so DropAll and the destructor cannot miss one
    // whose thread has started.
    std::lock_guard lk(mu);
    // Reap connections that ended.
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    ++accepted;
    auto conn = std::make_unique<Conn>(root.WithCancel());
    Conn* c = conn.get();
    // The script is copied here, under mu, so SetScript affects only connections accepted later.
    // The plain Conn pointer stays good because the list holds the Conn by unique_ptr and joins
    // the thread before erasing it.
    c->thread = std::thread([this, c, f = std::move(fd), s = script]() mutable {
      Serve(*c, std::move(f), s);
      c->finished = true;
    });
    conns.push_back(std::move(conn));
  }
}

void NodeBridge::Impl::Serve(Conn& conn, Fd fd, const Script& s) {
  const base::Context& ctx = conn.ctx;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(s.wrong_certificate ? other_ctx.get() : ssl_ctx.get()));
  if (!ssl) return;
  // The context allows TLS 1.2 and up, so each branch leaves one side open to one version: 1.2
  // alone when scripted, otherwise nothing below 1.3.
  if (s.tls12_only) {
    SSL_set_max_proto_version(ssl.get(), TLS1_2_VERSION);
  } else {
    SSL_set_min_proto_version(ssl.get(), TLS1_3_VERSION);
  }
  BIO* bio = NewBio(fd.Get());
  if (bio == nullptr) return;
  // One BIO serves both directions, and the SSL takes over the single reference, so it must not be
  // freed here.
  SSL_set_bio(ssl.get(), bio, bio);
  base::Context hs = ctx.WithTimeout(kHandshakeTimeout);
  for (;;) {
    int r = SSL_accept(ssl.get());
    if (r == 1) break;
    int err = SSL_get_error(ssl.get(), r);
    const auto ev = static_cast<short>(err == SSL_ERROR_WANT_READ    ? POLLIN
                                       : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                                     : 0);
    // An ev of 0 means a real failure, not a wait. Otherwise the wait ends at the handshake's
    // timeout or when the connection is cancelled.
    if (ev == 0 || !WaitFor(hs, fd.Get(), ev)) {
      ERR_clear_error();
      return;
    }
  }
  hs.Cancel();

  SeenClient client;
  client.sent_sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name) != nullptr;
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
  client.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  client.version = SSL_get_version(ssl.get());

  // The request head.
  std::string in;
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    // The limit is checked before each read, and a read adds up to 16384 bytes, so the buffer can
    // reach 32768 before an unfinished head is given up.
    if (in.size() > kMaxRequestHead || !SslRead(ctx, ssl.get(), fd.Get(), in)) return;
  }
  // Keeps the CRLF of the last header line, so the search for a line's end in the loop below
  // always succeeds. Only the blank line's CRLF is dropped.
  std::string head = in.substr(0, head_end + 2);
  in.erase(0, head_end + 4);
  client.request = head;
  {
    std::lock_guard lk(mu);
    clients.push_back(client);
  }

  std::string request_line = head.substr(0, head.find("\r\n"));
  std::string key, auth, upgrade;
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    size_t eol = head.find("\r\n", at);
    std::string line = head.substr(at, eol - at);
    at = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = Trim(std::string_view(line).substr(colon + 1));
    // A header sent twice keeps its last value.
    if (name == "sec-websocket-key") key = value;
    if (name == "authorization") auth = value;
    if (name == "upgrade") upgrade = Lower(value);
  }
  // The request has been recorded but gets no answer: the client waits until DropAll or the
  // destructor cancels the context, and then sees a reset.
  if (s.hold_request) {
    ctx.Wait();
    Reset(fd.Get());
    return;
  }
  // The first check that fails decides: the request line, then the upgrade headers, then the
  // bearer token, and the scripted status last. A request for another path with a bad token thus
  // gets 404, not 401. Without an authorize callback any value after "Bearer " passes.
  int status = 101;
  if (request_line != "GET /wg HTTP/1.1") {
    status = 404;
  } else if (upgrade != "websocket" || key.empty()) {
    status = 400;
  } else if (auth.rfind("Bearer ", 0) != 0 || (opts.authorize && !opts.authorize(auth.substr(7)))) {
    status = 401;
  } else if (s.upgrade_status != 101) {
    status = s.upgrade_status;
  }
  if (status != 101) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) +
                         " Refused\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused";
    SslWrite(ctx, ssl.get(), fd.Get(), answer);
    SSL_shutdown(ssl.get());
    return;
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      (s.bad_accept ? AcceptFor(key + "x") : AcceptFor(key)) + "\r\n\r\n";
  // In one write, the scripted bytes can reach the client in the same read as the end of the HTTP
  // head, so it must keep what follows the blank line. The other branch sends them in a write of
  // their own.
  if (s.with_answer) {
    answer += s.after_upgrade;
    if (!SslWrite(ctx, ssl.get(), fd.Get(), answer)) return;
  } else {
    if (!SslWrite(ctx, ssl.get(), fd.Get(), answer)) return;
    if (!s.after_upgrade.empty() && !SslWrite(ctx, ssl.get(), fd.Get(), s.after_upgrade)) return;
  }
  switch (s.then) {
    case Script::Then::kCloseNotify:
      SSL_shutdown(ssl.get());
      return;
    case Script::Then::kDrop:
      Reset(fd.Get());
      return;
    case Script::Then::kHold:
      ctx.Wait();
      Reset(fd.Get());
      return;
    case Script::Then::kRelay:
      break;
  }
  // Bytes that came with the request head belong to the frames.
  Relay(ctx, ssl.get(), fd.Get(), s, std::move(in));
  // A relay ended by cancellation looks like a broken connection to the client; one that ended by
  // itself closes normally.
  if (ctx.Done()) Reset(fd.Get());
}

void NodeBridge::Impl::Relay(const base::Context& ctx, SSL* ssl, int fd, const Script& s,
                             std::string in) {
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // While this thread writes a burst to the client, the node's datagrams wait in the socket:
  // the default buffer overflowed under load, and each loss halves the tunnelled flow's rate.
  constexpr int kSocketBuffer = 7 << 20;
  // The FORCE options exceed the system's limit but need CAP_NET_ADMIN. The result is ignored, so
  // without that right the relay runs with the default buffers.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    (void)::setsockopt(udp.Get(), SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  }
  if (udp.Get() < 0 ||
      ::connect(udp.Get(), reinterpret_cast<sockaddr*>(&node_addr), sizeof node_addr) != 0) {
    return;
  }
  // Datagrams move a batch per system call each way: at bulk rates this one thread carries
  // both directions of the benchmark, and a call per datagram made it the slowest stage.
  constexpr size_t kBatch = 32;
  // Left unzeroed: the kernel fills what is read. Zeroing 2 MiB for every connection made
  // each one start seconds late under ThreadSanitizer, long after its client had closed.
  const auto dgrams = std::make_unique_for_overwrite<char[]>(kBatch * kMaxDatagram);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  size_t queued = 0;  // datagrams for the node, pointing into `in`
  size_t used = 0;    // bytes of `in` taken by whole frames
  // Sends the queued datagrams and only then erases their bytes, because the queue points into the
  // buffer. For the same reason nothing may be appended to the buffer while datagrams are queued.
  auto flush = [&] {
    size_t sent = 0;
    while (sent < queued) {
      const int r = ::sendmmsg(udp.Get(), msgs.data() + sent, static_cast<unsigned>(queued - sent),
                               MSG_DONTWAIT);
      // If the kernel takes 10 of 32, the next call starts at the eleventh; if that call fails,
      // the eleventh is skipped and the rest are still tried.
      sent += r > 0 ? static_cast<size_t>(r) : 1;  // a datagram the node cannot take is lost
    }
    queued = 0;
    in.erase(0, used);
    used = 0;
  };
  std::string frames;
  for (;;) {
    // Frames already in the buffer first; their payloads are unmasked in place.
    while (in.size() - used >= 2) {
      const char* at0 = in.data() + used;
      const size_t avail = in.size() - used;
      auto b0 = static_cast<uint8_t>(at0[0]);
      auto b1 = static_cast<uint8_t>(at0[1]);
      // The low seven bits are the length itself up to 125; 126 and 127 announce two or eight more
      // bytes, highest first. The bytes 126, 1, 44 mean 300.
      uint64_t len = b1 & 0x7F;
      size_t at = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (uint64_t{static_cast<uint8_t>(at0[2])} << 8) | static_cast<uint8_t>(at0[3]);
        at = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(at0[i]);
        at = 10;
      }
      // Checked before the length enters any sum, so a huge 64-bit value cannot wrap the
      // comparison below.
      if (len > kMaxDatagram) return;  // no client of ours sends that
      const bool masked = (b1 & 0x80) != 0;
      const size_t body = at + (masked ? 4 : 0);
      // An unfinished frame stays in the buffer untouched and is parsed again from its first byte
      // when more arrives, so no payload is unmasked twice.
      if (avail < body + len) break;
      char* payload = in.data() + used + body;
      if (masked) {
        const char* mask = in.data() + used + at;
        for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      }
      used += body + len;
      const std::string_view p(payload, len);
      // Binary payloads are not kept, only their length and flags. The frame is recorded before
      // the mask check, so an unmasked one that ends the connection still shows in Seen.
      SeenFrame f{static_cast<uint8_t>(b0 & 0x0F), (b0 & 0x80) != 0, masked, len, {}};
      const uint8_t op = f.opcode;
      if (op != 0x2) f.payload = std::string(p);
      Record(std::move(f));
      if (!masked) return;  // a client must mask: fail the connection
      if (op == 0x2) {
        iovs[queued] = {payload, len};
        msgs[queued] = {};
        msgs[queued].msg_hdr.msg_iov = &iovs[queued];
        msgs[queued].msg_hdr.msg_iovlen = 1;
        if (++queued == kBatch) flush();
      } else if (op == 0x9) {
        // A ping is answered with a pong carrying the same bytes.
        if (!SslWrite(ctx, ssl, fd, ServerFrame(0xA, p))) return;
      } else if (op == 0x8) {
        flush();
        SslWrite(ctx, ssl, fd, ServerFrame(0x8, p.substr(0, 2)));
        SSL_shutdown(ssl);
        return;
      }
    }
    flush();
    // Records already received sit in the TLS buffer, where polling the socket cannot see them.
    if (SSL_has_pending(ssl) == 1) {
      if (!SslRead(ctx, ssl, fd, in)) return;
      continue;
    }
    // No time limit is needed: the TLS buffer and the frame buffer hold nothing more to process,
    // so only the client, the node or a cancellation can bring work.
    pollfd p[3] = {{fd, POLLIN, 0}, {udp.Get(), POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    int r = ::poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents != 0) return;
    if (p[1].revents & POLLIN) {
      // What the node sent meanwhile goes out in one write, a frame per datagram.
      for (size_t i = 0; i < kBatch; ++i) {
        iovs[i] = {dgrams.get() + i * kMaxDatagram, kMaxDatagram};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Takes what is there without waiting. Datagrams beyond the batch stay in the socket, and
      // the next poll returns at once for them. A failed call gives -1, which leaves frames empty.
      const int got = ::recvmmsg(udp.Get(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      frames.clear();
      for (int i = 0; i < got; ++i) {
        const std::string_view d(dgrams.get() + static_cast<size_t>(i) * kMaxDatagram,
                                 msgs[i].msg_len);
        frames += FrameHeader(0x82, d.size());
        frames += d;
      }
      if (!frames.empty() && !SslWrite(ctx, ssl, fd, frames, s.record_size)) return;
    }
    if (p[0].revents != 0) {
      // Non-blocking read of what arrived; WANT_READ with nothing new goes back to poll.
      char buf[16384];
      size_t n = 0;
      int rr = SSL_read_ex(ssl, buf, sizeof buf, &n);
      if (rr == 1) {
        in.append(buf, n);
      } else {
        // The error is classified before the queue is cleared, because SSL_get_error looks at the
        // queue.
        int err = SSL_get_error(ssl, rr);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return;
      }
    }
  }
}

NodeBridge::NodeBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<NodeBridge>> NodeBridge::Start(NodeBridgeOptions opts) {
  auto impl = std::make_unique<Impl>();
  auto la = ParseV4(opts.listen);
  if (!la) return base::Fail("node bridge: listen address " + opts.listen + " is not ip:port");
  auto na = ParseV4(opts.node_udp);
  if (!na) return base::Fail("node bridge: node address " + opts.node_udp + " is not ip:port");
  impl->listen_addr = *la;
  impl->node_addr = *na;
  impl->opts = std::move(opts);
  auto cert = MakeCertificate("kelbo-node");
  if (!cert) return std::unexpected(cert.error());
  auto other = MakeCertificate("kelbo-impostor");
  if (!other) return std::unexpected(other.error());
  impl->cert = std::move(*cert);
  impl->other = std::move(*other);
  auto c1 = ServerContext(impl->cert);
  if (!c1) return std::unexpected(c1.error());
  auto c2 = ServerContext(impl->other);
  if (!c2) return std::unexpected(c2.error());
  impl->ssl_ctx = std::move(*c1);
  impl->other_ctx = std::move(*c2);
  // Comes last because it starts a thread that uses impl: joining is done by ~NodeBridge and not
  // by Impl, so no failure may follow before the bridge exists.
  if (auto st = impl->Listen(); !st) return std::unexpected(st.error());
  return std::make_unique<NodeBridge>(std::move(impl));
}

// New connections are stopped first, so the list can no longer grow when it is taken. Cancelling
// root then makes the remaining threads leave their waits.
NodeBridge::~NodeBridge() {
  impl_->StopListening();
  impl_->root.Cancel();
  std::list<std::unique_ptr<Conn>> conns;
  {
    // The joins happen after the lock is released, since a thread that is ending may still need mu
    // to record a frame.
    std::lock_guard lk(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c->thread.join();
}

std::string NodeBridge::Address() const {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &impl_->listen_addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(Port());
}
uint16_t NodeBridge::Port() const { return ntohs(impl_->listen_addr.sin_port); }
std::string NodeBridge::Pin() const { return impl_->cert.pin; }
std::string NodeBridge::OtherPin() const { return impl_->other.pin; }

void NodeBridge::SetScript(Script s) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(s);
}

// Refusing closes the listening socket, so the kernel turns new connections away while open ones
// carry on. Repeating either setting changes nothing.
base::Status NodeBridge::SetRefuseTcp(bool refuse) {
  if (refuse) {
    impl_->StopListening();
    return {};
  }
  if (impl_->listener.Get() >= 0) return {};
  return impl_->Listen();
}

// Only asks the connections to end: their threads may still be running when this returns, and new
// clients are still accepted.
void NodeBridge::DropAll() {
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->conns) c->ctx.Cancel();
}

std::vector<SeenFrame> NodeBridge::Seen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}
std::vector<SeenClient> NodeBridge::Clients() const {
  std::lock_guard lk(impl_->mu);
  return impl_->clients;
}
// Counts TCP connections, including those whose handshake fails; Clients lists only those that
// sent a whole request head.
size_t NodeBridge::Accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}
size_t NodeBridge::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  // Ended connections stay in the list until the next accept removes them, so the list's size
  // would count too many.
  for (auto& c : impl_->conns) n += c->finished ? 0 : 1;
  return n;
}

}  // namespace kelbo::testbed
