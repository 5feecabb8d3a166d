/*
 * Turns an address into an encrypted byte stream. DialTcp splits the address, resolves it and
 * tries the results in order until one connects; Handshake then takes over that socket and accepts
 * the node only if its leaf certificate matches the pin. Socket waits go through WaitFd, which
 * also watches the context, so a cancelled context interrupts them. Read and Write try the TLS
 * call first and wait only when OpenSSL asks for it, outside the lock, so that a reader and a
 * writer can share one SSL object.
 */
#include "kelbo-engine/ladder/tls_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "kelbo-engine/base/text.h"
#include "kelbo-engine/contract/signing.h"
#include "kelbo-engine/ladder/socket_bio.h"

namespace kelbo::ladder {

base::Status WaitFd(const base::Context& ctx, int fd, short events) {
  for (;;) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    // The context's descriptor is polled next to the socket, so a cancellation wakes the wait at
    // once. When poll times out, neither entry is set and the loop tests the context again.
    pollfd fds[2] = {{fd, events, 0}, {ctx.Fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, ctx.PollTimeoutMs());
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("poll: ") + base::ErrnoText(errno));
    }
    // The context is tested before the socket, so its error wins when both are ready.
    if (fds[1].revents != 0 || ctx.Done()) return std::unexpected(ctx.Err());
    // Errors and hang-ups are reported by the call that follows.
    if (fds[0].revents != 0) return {};
  }
}

base::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address) {
  // The last colon separates the port, because an IPv6 host has colons of its own. "[::1]:443"
  // gives the host "::1" and port 443, while "::1:443" is refused because its host part has colons
  // but no brackets.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("address " + address + ": missing port");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Fail("address " + address + ": too many colons");
  }
  // At most five digits reach std::stoul, so it can neither throw nor overflow; "65536" passes
  // here and is refused by the range check below.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return base::Fail("address " + address + ": invalid port");
  }
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return base::Fail("address " + address + ": invalid port");
  return std::pair{host, static_cast<uint16_t>(p)};
}

namespace {

// Prefers OpenSSL's own reason for the newest error on this thread and uses the fallback only when
// the queue is empty. The queue is emptied afterwards so that the entry cannot colour a later
// call.
std::string SslErrorText(const char* fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string text = fallback;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text;
}

struct Resolved {
  int family;
  sockaddr_storage addr;
  socklen_t len;
  std::string text;  // numeric "ip:port"
};

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

base::Result<std::vector<Resolved>> ResolveBlocking(const std::string& host, uint16_t port,
                                                    bool numeric_only) {
  // The family stays unspecified, so both IPv4 and IPv6 results come back. Asking for stream
  // sockets avoids the same address being listed once per socket type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  // From here on the list is freed on every return; the entries in `out` are copies and do not
  // point into it.
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(res);
  std::vector<Resolved> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    Resolved r{};
    r.family = a->ai_family;
    std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
    r.len = a->ai_addrlen;
    char ip[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, ip, sizeof ip);
      r.text = std::string(ip) + ":" + service;
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, ip, sizeof ip);
      r.text = "[" + std::string(ip) + "]:" + service;
    }
    out.push_back(std::move(r));
  }
  if (out.empty()) return base::Fail("lookup " + host + ": no address");
  return out;
}

// Name lookups cannot be cancelled, so a host name is looked up on a thread of its own whose
// answer is dropped when the context ends first.
base::Result<std::vector<Resolved>> Resolve(const base::Context& ctx, const std::string& host,
                                            uint16_t port) {
  // A literal address is parsed right here without a lookup or a thread. Failure only means that
  // the host is not a literal, so the error is dropped.
  if (auto numeric = ResolveBlocking(host, port, true)) return numeric;
  // Owned jointly by this call and the thread, since the thread may still be writing its answer
  // after this call has returned. The thread also captures host and port by value for that reason.
  struct Slot {
    std::mutex mu;
    std::optional<base::Result<std::vector<Resolved>>> result;
    Signal done;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, host, port] {
    auto r = ResolveBlocking(host, port, false);
    {
      std::lock_guard lk(slot->mu);
      slot->result = std::move(r);
    }
    // Closed only after the result is stored, so a waiter that sees the signal can dereference the
    // optional below.
    slot->done.Close();
  }).detach();
  if (!slot->done.WaitFor(ctx)) return std::unexpected(ctx.Err());
  std::lock_guard lk(slot->mu);
  return std::move(*slot->result);
}

base::Result<UniqueFd> ConnectOne(const base::Context& ctx, const Resolved& r,
                                  const ControlFunc& control) {
  UniqueFd fd(::socket(r.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return base::Fail(std::string("socket: ") + base::ErrnoText(errno));
  if (control) {
    // Runs before connect, so whatever it sets on the socket already applies to the first packet.
    // A refusal ends the attempt for this address.
    auto st = control(r.family == AF_INET ? "tcp4" : "tcp6", r.text, fd.Get());
    if (!st) return std::unexpected(st.error());
  }
  int one = 1;
  // WireGuard datagrams are small and latency-bound: no Nagle delay.
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // On a non-blocking socket EINPROGRESS is the normal answer, and the outcome comes later;
  // connect may also succeed at once and skip the wait.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&r.addr), r.len) != 0) {
    if (errno != EINPROGRESS) return base::Fail(std::string("connect: ") + base::ErrnoText(errno));
    if (auto st = WaitFd(ctx, fd.Get(), POLLOUT); !st) return std::unexpected(st.error());
    // A writable socket only means that the attempt is over. SO_ERROR tells whether it succeeded,
    // so without this check a refused connection would be returned as a good one.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(std::string("connect: ") + base::ErrnoText(err));
  }
  return fd;
}

// Per-connection state for the certificate check.
struct PinCheck {
  std::string want;      // lower case
  std::string mismatch;  // set when the check refused the node
};

// One slot number serves the whole process: Handshake stores its PinCheck there on its own SSL
// object, and VerifyByPin finds it again by the same number.
int PinCheckIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Replaces the whole chain verification: only the leaf's digest decides.
int VerifyByPin(X509_STORE_CTX* store, void*) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<PinCheck*>(SSL_get_ex_data(ssl, PinCheckIndex())) : nullptr;
  // Without a PinCheck there is nothing to compare with, so the certificate is refused.
  if (check == nullptr) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    check->mismatch = "the node presented no certificate";
    return 0;
  }
  // With a null pointer passed in, i2d_X509 allocates the DER buffer itself, and OPENSSL_free must
  // release it once the digest is taken.
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  if (n <= 0) {
    check->mismatch = "the node presented no certificate";
    return 0;
  }
  std::string got = contract::PinSHA256(std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  // An exact string comparison; it works because Handshake has already lowered the case of the
  // wanted pin.
  if (got != check->want) {
    check->mismatch = "certificate fingerprint " + got.substr(0, 16) + "… is not the catalog pin";
    return 0;
  }
  return 1;
}

constexpr size_t kReadBufferLen = 64 * 1024;

// Built once on first use and shared by all connections. If the creation fails, the null pointer
// is kept too, and each later Handshake reports the failure.
SSL_CTX* ClientContext() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    // ALPN wants each name behind a length byte: 8, then the eight characters of "http/1.1". The
    // array has 10 bytes with its closing NUL, so one is taken off and 9 are sent.
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn - 1);
    // On a client, this mode is what makes a refusal by VerifyByPin end the handshake; without it
    // the connection would go on regardless.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(c, VerifyByPin, nullptr);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // A node that drops TCP without close_notify ends the stream like any other end.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
    // Partial writes let one call take only part of the data, which TlsConn::Write follows with
    // its offset. Auto retry makes a read go on to the next record after one that carries no
    // application data.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_AUTO_RETRY);
    // Several records per receive instead of a header read and a body read for each one.
    SSL_CTX_set_read_ahead(c, 1);
    SSL_CTX_set_default_read_buffer_len(c, kReadBufferLen);
    return c;
  }();
  return ctx;
}

}  // namespace

base::Result<UniqueFd> DialTcp(const base::Context& ctx, const std::string& address,
                               const ControlFunc& control) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(e.Retext("dial tcp " + address + ": " + e.message()));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto addrs = Resolve(ctx, hp->first, hp->second);
  if (!addrs) return fail(addrs.error());
  // Resolve never succeeds with an empty list, so `last` holds the error of the final attempt
  // whenever the loop ends without a connection.
  base::Error last;
  for (const Resolved& r : *addrs) {
    auto fd = ConnectOne(ctx, r, control);
    if (fd) return fd;
    last = fd.error();
    // Further addresses would fail with the same context error.
    if (ctx.Done()) break;
  }
  return fail(last);
}

base::Result<std::unique_ptr<TlsConn>> TlsConn::Handshake(const base::Context& ctx, UniqueFd fd,
                                                          const std::string& pin) {
  SSL_CTX* sctx = ClientContext();
  if (sctx == nullptr) return base::Fail(SslErrorText("cannot set up TLS"));
  SSL* ssl = SSL_new(sctx);
  if (ssl == nullptr) return base::Fail(SslErrorText("cannot set up TLS"));
  // The connection owns both the socket and the SSL object before anything else can fail, so the
  // returns below need no cleanup of their own.
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(fd), ssl));
  PinCheck check;
  check.want = pin;
  for (char& c : check.want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // `check` lives on this stack frame. Each way out of the handshake loop therefore clears the
  // pointer, or the SSL object would outlive what it points to.
  SSL_set_ex_data(ssl, PinCheckIndex(), &check);
  BIO* bio = NewSocketBio(conn->fd_.Get());
  if (bio == nullptr) return base::Fail(SslErrorText("cannot set up TLS"));
  // The same BIO serves both directions, and the SSL object takes it over: SSL_free releases it.
  SSL_set_bio(ssl, bio, bio);
  // SSL_get_error looks at this thread's error queue, and an old entry would turn a plain wait
  // into a TLS failure.
  ERR_clear_error();
  for (;;) {
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    base::Status waited;
    if (err == SSL_ERROR_WANT_READ) {
      waited = WaitFd(ctx, conn->fd_.Get(), POLLIN);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      waited = WaitFd(ctx, conn->fd_.Get(), POLLOUT);
    } else {
      SSL_set_ex_data(ssl, PinCheckIndex(), nullptr);
      // Tested first because OpenSSL reports a refused pin only as a general verification failure;
      // the PinMismatch mark lets callers tell the two apart.
      if (!check.mismatch.empty()) {
        ERR_clear_error();
        return base::Fail(base::Error::With(PinMismatch{}, check.mismatch));
      }
      // An empty queue means that the reason is in errno, where the socket BIO leaves 0 when the
      // peer closed.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
        int e = errno;
        return base::Fail(e == 0 ? std::string("EOF during the TLS handshake")
                                 : std::string("TLS handshake: ") + base::ErrnoText(e));
      }
      return base::Fail(SslErrorText("TLS handshake failed"));
    }
    if (!waited) {
      SSL_set_ex_data(ssl, PinCheckIndex(), nullptr);
      return std::unexpected(waited.error());
    }
  }
  SSL_set_ex_data(ssl, PinCheckIndex(), nullptr);
  // TLS 1.3 always carries the server's certificate; refuse a resumed or anonymous session
  // that skipped the check.
  if (SSL_get0_peer_certificate(ssl) == nullptr) {
    return base::Fail(base::Error::With(PinMismatch{}, "the node presented no certificate"));
  }
  return conn;
}

// Runs before the members are destroyed, so the BIO is gone before fd_ is released.
TlsConn::~TlsConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

base::Result<size_t> TlsConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  // SSL_read_ex must come before any wait. Read-ahead may already have pulled several records off
  // the socket, and polling first could then block while data sits inside the SSL object.
  for (;;) {
    size_t n = 0;
    int r = 0;
    int err = 0;
    unsigned long ssl_err = 0;
    int sys_err = 0;
    {
      std::lock_guard lk(ssl_mu_);
      // Tested on each round, so a reader woken by Shutdown stops here instead of calling into a
      // closed session.
      if (shut_) return base::Fail(kClosedConnection);
      ERR_clear_error();
      r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      // The details are taken under the lock, since SSL_get_error reads state that a call from the
      // writer's thread would change.
      if (r != 1) {
        err = SSL_get_error(ssl_, r);
        ssl_err = ERR_peek_last_error();
        sys_err = errno;
      }
    }
    if (r == 1) return n;
    base::Status waited;
    switch (err) {
      case SSL_ERROR_WANT_READ:
        waited = WaitFd(ctx, fd_.Get(), POLLIN);
        break;
      case SSL_ERROR_WANT_WRITE:
        waited = WaitFd(ctx, fd_.Get(), POLLOUT);
        break;
      // The peer ended the stream. The EndOfStream mark is what BufReader tests to tell this from
      // a failure.
      case SSL_ERROR_ZERO_RETURN:
        return base::Fail(base::Error::With(EndOfStream{}, "EOF"));
      case SSL_ERROR_SYSCALL:
        if (ssl_err == 0) {
          if (sys_err == 0) return base::Fail(base::Error::With(EndOfStream{}, "EOF"));
          return base::Fail(std::string("read: ") + base::ErrnoText(sys_err));
        }
        [[fallthrough]];
      default:
        return base::Fail("read: " + SslErrorText("TLS error"));
    }
    if (!waited) return std::unexpected(waited.error());
  }
}

base::Status TlsConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  size_t off = 0;
  // Empty data succeeds without a call. The lock is released between rounds, so two writers at
  // once would mix their bytes.
  while (off < data.size()) {
    size_t n = 0;
    int r = 0;
    int err = 0;
    int sys_err = 0;
    {
      std::lock_guard lk(ssl_mu_);
      if (shut_) return base::Fail(kClosedConnection);
      ERR_clear_error();
      r = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &n);
      if (r != 1) {
        err = SSL_get_error(ssl_, r);
        sys_err = errno;
      }
    }
    if (r == 1) {
      // If OpenSSL takes 16384 of 40000 bytes, the next round offers the remaining 23616.
      off += n;
      continue;
    }
    // `off` stays as it was, so the retry offers the same bytes again, as OpenSSL requires after
    // an unfinished write. Either direction may be wanted, because TLS can need to receive before
    // it can send.
    base::Status waited;
    if (err == SSL_ERROR_WANT_WRITE) {
      waited = WaitFd(ctx, fd_.Get(), POLLOUT);
    } else if (err == SSL_ERROR_WANT_READ) {
      waited = WaitFd(ctx, fd_.Get(), POLLIN);
    } else if (err == SSL_ERROR_SYSCALL && sys_err != 0) {
      return base::Fail(std::string("write: ") + base::ErrnoText(sys_err));
    } else {
      return base::Fail("write: " + SslErrorText("TLS error"));
    }
    if (!waited) return std::unexpected(waited.error());
  }
  return {};
}

// Only the first call acts. Closing both directions wakes threads that wait in WaitFd; they go
// round their loop, find shut_ set and fail. The descriptor itself stays open until the
// destructor, so its number cannot be reused under a thread still polling it.
void TlsConn::Shutdown() {
  std::lock_guard lk(ssl_mu_);
  if (shut_) return;
  shut_ = true;
  // A polite close_notify when the socket takes it at once; never wait for it.
  SSL_shutdown(ssl_);
  ERR_clear_error();
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

}  // namespace kelbo::ladder
