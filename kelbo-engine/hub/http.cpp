/*
 * Carries out one HTTPS request over a connection of its own. Exchange splits the URL, gets a
 * connected socket from opts.dial or DialTCP, and hands it to Conn, which runs OpenSSL over it in
 * non-blocking mode. Once Open has finished the handshake, WriteAll sends the request and
 * ReadAnswer pulls bytes through AnswerStream into a buffer, parses the head and leaves what
 * follows to BodyReader. The waits of Conn go through one method, which stops for the caller's
 * context, the exchange's deadline or a stage limit.
 */
#include "kelbo-engine/hub/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kelbo-engine/base/lookup.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/hub/http_answer.h"

namespace kelbo::hub {

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kMaxHead = 64 * 1024;  // an answer head longer than this is refused
constexpr size_t kMaxLine = 8 * 1024;   // a chunk-size or trailer line
constexpr size_t kReadChunk = 16 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// OpenSSL's reason for the last failure of this thread; the queue is emptied.
std::string SslReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  // The socket callbacks below put nothing in the queue, so a failure of send or recv ends up here
  // when the caller asks for a reason.
  if (e == 0) return "connection reset";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? std::string(r) : "error " + std::to_string(ERR_GET_REASON(e));
}

// A socket BIO that writes with MSG_NOSIGNAL: a server that resets must not raise SIGPIPE in a
// process that did not ignore it. The data word holds the descriptor.
int BioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }
bool Transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
// The retry flag is what makes SSL_get_error answer WANT_WRITE instead of a fatal error; it is
// cleared first so that an earlier call's flag cannot linger.
int BioWrite(BIO* b, const char* data, size_t len, size_t* done) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(BioFd(b), data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *done = static_cast<size_t>(n);
    return 1;
  }
  if (Transient(errno)) BIO_set_retry_write(b);
  return 0;
}
// A recv of 0, the peer's close, sets no retry flag and no errno; ReadMore relies on that to tell
// an end from a failure.
int BioRead(BIO* b, char* data, size_t len, size_t* done) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(BioFd(b), data, len, 0);
  if (n > 0) {
    *done = static_cast<size_t>(n);
    return 1;
  }
  if (n < 0 && Transient(errno)) BIO_set_retry_read(b);
  return 0;
}
// OpenSSL flushes its BIO during the handshake and takes 0 as failure; nothing is buffered here,
// so flush just succeeds.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int BioCreate(BIO* b) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the data word is the descriptor, not an address
  BIO_set_data(b, reinterpret_cast<void*>(intptr_t{-1}));
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}
// The method table is built on first use and shared for the life of the process. The BIO only
// borrows the descriptor: freeing it closes nothing, and the Socket stays the owner.
BIO* NewSocketBio(int fd) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hub socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the data word is the descriptor, not an address
  if (b != nullptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

// Builds a context that trusts either the system store or, when ca_pem is given, just the
// certificates in it. The two are not combined.
base::Result<std::unique_ptr<SSL_CTX, SslCtxFree>> NewClientContext(const std::string& ca_pem) {
  std::unique_ptr<SSL_CTX, SslCtxFree> c(SSL_CTX_new(TLS_client_method()));
  if (!c) return base::Fail("tls: " + SslReason());
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  // Servers that close without a close_notify: a close-delimited body ends there.
  SSL_CTX_set_options(c.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  if (ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(c.get()) != 1) {
      return base::Fail("tls: system certificate store: " + SslReason());
    }
    return c;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(c.get());
  int added = 0;
  while (in) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    // A null certificate means the end of the text or a block that cannot be read; what was added
    // before it stays.
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return base::Fail("tls: no certificate in the trusted authorities");
  return c;
}

// One TLS connection on a non-blocking socket; every wait ends at the exchange's deadline, at
// the caller's context, or at the stage's own limit with that stage's text.
class Conn : public AnswerStream {
 public:
  Conn(const base::Context& ctx, Steady::time_point deadline) : ctx_(ctx), deadline_(deadline) {}

  base::Status Open(Socket sock, const std::string& host, const HttpOptions& opts) {
    sock_ = std::move(sock);
    const int flags = ::fcntl(sock_.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(sock_.fd(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return base::Fail(std::string("socket: ") + base::ErrnoText(errno));
    }
    auto c = NewClientContext(opts.ca_pem);
    if (!c) return std::unexpected(c.error());
    ctx_ssl_ = std::move(*c);
    ssl_.reset(SSL_new(ctx_ssl_.get()));
    BIO* bio = NewSocketBio(sock_.fd());
    if (!ssl_ || bio == nullptr) {
      if (bio != nullptr) BIO_free(bio);
      return base::Fail("tls: " + SslReason());
    }
    // One BIO serves both directions, and from here ssl_ owns and frees it.
    SSL_set_bio(ssl_.get(), bio, bio);
    in6_addr scratch{};
    // An IP address is matched against the certificate's address entries and sent without SNI,
    // which is for host names only.
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
      // Chain verification alone would accept a trusted certificate issued for another host; this
      // ties it to the name asked for.
      SSL_set1_host(ssl_.get(), host.c_str());
    }
    // The ALPN list is length-prefixed: 8 for the eight characters of "http/1.1", the one protocol
    // spoken here.
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl_.get(), kAlpn, sizeof kAlpn);

    const auto until = Steady::now() + opts.tls_handshake;
    for (;;) {
      ERR_clear_error();  // SSL_get_error reads the queue: only this call's failures count
      const int rc = SSL_connect(ssl_.get());
      if (rc == 1) return {};
      const int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st =
                Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, "tls handshake timeout");
            !st) {
          return st;
        }
        continue;
      }
      // A refused certificate also shows up as a failed handshake, so the verify result is asked
      // first to give the precise cause.
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return base::Fail(std::string("tls: certificate: ") +
                          X509_verify_cert_error_string(verify));
      }
      return base::Fail("tls: handshake: " + SslReason());
    }
  }

  base::Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      size_t done = 0;
      ERR_clear_error();
      const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &done);
      if (rc == 1) {
        data.remove_prefix(done);
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), rc);
      // TLS may need to read in order to write, so both directions are handled. A retry must
      // repeat the same buffer and length, and it does, as data moves on only after success.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_, nullptr);
            !st) {
          return st;
        }
        continue;
      }
      return base::Fail("sending the request: " + SslReason());
    }
    return {};
  }

  // Appends the bytes of one successful read and returns true, or returns false at the end of the
  // stream without adding any. until and late set a stage limit on top of the deadline.
  base::Result<bool> ReadMore(std::string& out, Steady::time_point until,
                              const char* late) override {
    char buf[kReadChunk];
    for (;;) {
      size_t got = 0;
      ERR_clear_error();
      // recv leaves errno alone when the peer closes, so a zero after a failed read with an empty
      // error queue means the end and not an error.
      errno = 0;
      const int rc = SSL_read_ex(ssl_.get(), buf, sizeof buf, &got);
      if (rc == 1) {
        out.append(buf, got);
        return true;
      }
      const int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_ZERO_RETURN) return false;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return false;
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, late); !st) {
          return std::unexpected(st.error());
        }
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        const int e = errno;
        return base::Fail(std::string("receiving the answer: ") + base::ErrnoText(e));
      }
      return base::Fail("receiving the answer: " + SslReason());
    }
  }

 private:
  // Waits for `events`; `late` names a stage limit `until` before the deadline (nullptr: none).
  base::Status Wait(short events, Steady::time_point until, const char* late) {
    for (;;) {
      if (ctx_.Done()) return base::Fail(ctx_.Err());
      const auto now = Steady::now();
      if (now >= deadline_) return base::Fail("context deadline exceeded");
      if (late != nullptr && now >= until) return base::Fail(late);
      // The earlier of the two limits ends the wait; without late, until is ignored, which is why
      // BodyReader can pass time_point::max().
      const auto end = late != nullptr ? std::min(until, deadline_) : deadline_;
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
      // limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
      pollfd fds[2] = {{sock_.fd(), events, 0}, {ctx_.Fd(), POLLIN, 0}};
      const int rc =
          ::poll(fds, 2, ctx_.PollTimeoutMs(static_cast<int>(std::min<long long>(left, 60'000))));
      if (rc < 0 && errno != EINTR)
        return base::Fail(std::string("poll: ") + base::ErrnoText(errno));
      // Error and hang-up events count as ready as well: the next SSL call then meets the failure
      // and reports it.
      if (rc > 0 && fds[0].revents != 0) return {};
    }
  }

  const base::Context& ctx_;
  Steady::time_point deadline_;
  // Declared ahead of ssl_ and so destroyed after it: the descriptor is closed only once the BIO
  // that uses it is gone.
  Socket sock_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_ssl_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// "HTTP/1.x NNN reason" and the header lines of one answer head (without its blank line).
base::Status ParseHead(std::string_view head, HttpResponse& resp) {
  const auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // The code stands at characters 9 to 11, so 12 is the shortest line: "HTTP/1.1 200" passes
  // without a reason, while "HTTP/1.1 2000" fails the check of character 12 below.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return base::Fail("malformed answer status line");
  }
  int status = 0;
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9') return base::Fail("malformed answer status line");
    status = status * 10 + (c - '0');
  }
  if (status_line.size() > 12 && status_line[12] != ' ') {
    return base::Fail("malformed answer status line");
  }
  resp.status = status;
  // An interim head may have been parsed into the same resp; its headers must not leak into the
  // final answer.
  resp.headers.clear();
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, the form Header looks up; a repeated name keeps its last
    // value.
    resp.headers[Lower(line.substr(0, colon))] = std::string(Trim(line.substr(colon + 1)));
  }
  return {};
}

// The origin-form target of an https URL: its path and query, "/" when it has none.
std::string RequestTarget(std::string_view url) {
  // The caller must have checked the scheme, as Exchange does through URLHostPort; the prefix is
  // cut off unseen.
  std::string_view rest = url.substr(std::string_view("https://").size());
  const auto start = rest.find_first_of("/?#");
  std::string_view target = start == std::string_view::npos ? "" : rest.substr(start);
  target = target.substr(0, target.find('#'));
  // A query straight after the host still needs a path: "?x=1" becomes "/?x=1".
  if (target.empty() || target.front() != '/') return "/" + std::string(target);
  return std::string(target);
}

// Reads the body that follows the head already parsed; `in` holds what arrived past it.
class BodyReader {
 public:
  BodyReader(AnswerStream& conn, std::string in, size_t cap)
      : conn_(conn), in_(std::move(in)), cap_(cap) {}

  // Appends to `body` until the answer ends or the cap is reached (then true: truncated).
  base::Result<bool> Read(const HttpResponse& resp, const std::string& method, std::string& body) {
    // These answers have no body even if their headers give a length; reading on would wait for
    // bytes that never come.
    if (method == "HEAD" || resp.status == 204 || resp.status == 304) return false;
    if (Lower(resp.Header("transfer-encoding")).find("chunked") != std::string::npos) {
      return Chunked(body);
    }
    const std::string length = resp.Header("content-length");
    if (length.empty()) return UntilClose(body);
    uint64_t n = 0;
    for (char c : length) {
      // The bound is tested before each multiplication, which keeps n below about 1.2e16 and far
      // from overflow.
      if (c < '0' || c > '9' || n > (uint64_t{1} << 50)) {
        return base::Fail("malformed Content-Length: " + base::StripControl(length));
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return Exactly(n, body);
  }

 private:
  base::Status Fill() {
    // Consumed bytes are dropped once the buffer is used up, so repeated fills do not make in_
    // grow with a long body.
    if (pos_ > 0 && pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
    auto more = conn_.ReadMore(in_, Steady::time_point::max(), nullptr);
    if (!more) return std::unexpected(more.error());
    // The length or chunk framing promised more, so an end here is a failure, unlike in
    // UntilClose.
    if (!*more) return base::Fail("connection closed before the end of the answer");
    return {};
  }

  // Moves up to `n` bytes to the body; true when the cap cut them.
  bool Take(size_t n, std::string& body) {
    // body starts empty and is never filled past cap_, so this cannot go below zero. With a cap of
    // 10, 8 bytes held and 5 offered, 2 are added and the result is true; exactly 2 offered gives
    // false.
    const size_t room = cap_ - body.size();
    body.append(in_, pos_, std::min(n, room));
    pos_ += n;
    return n > room;
  }

  base::Result<bool> Exactly(uint64_t n, std::string& body) {
    while (n > 0) {
      if (pos_ == in_.size()) {
        if (auto st = Fill(); !st) return std::unexpected(st.error());
      }
      const size_t part = static_cast<size_t>(std::min<uint64_t>(n, in_.size() - pos_));
      if (Take(part, body)) return true;
      n -= part;
    }
    return false;
  }

  base::Result<bool> UntilClose(std::string& body) {
    for (;;) {
      if (Take(in_.size() - pos_, body)) return true;
      auto more = conn_.ReadMore(in_, Steady::time_point::max(), nullptr);
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
    }
  }

  base::Result<std::string> Line() {
    for (;;) {
      const auto eol = in_.find("\r\n", pos_);
      if (eol != std::string::npos) {
        std::string line = in_.substr(pos_, eol - pos_);
        pos_ = eol + 2;
        return line;
      }
      if (in_.size() - pos_ > kMaxLine) return base::Fail("malformed chunked answer");
      if (auto st = Fill(); !st) return std::unexpected(st.error());
    }
  }

  base::Result<bool> Chunked(std::string& body) {
    for (;;) {
      auto line = Line();
      if (!line) return std::unexpected(line.error());
      // A chunk extension is ignored: "1a;x=y" leaves "1a", read below as 1 * 16 + 10 = 26.
      std::string_view size_text = Trim(std::string_view(*line).substr(0, line->find(';')));
      // Fifteen hex digits are 60 bits, so size cannot overflow.
      if (size_text.empty() || size_text.size() > 15) return base::Fail("malformed chunked answer");
      uint64_t size = 0;
      for (char c : size_text) {
        const int d =
            std::isxdigit(static_cast<unsigned char>(c))
                ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                               : (std::tolower(c) - 'a' + 10))
                : -1;
        if (d < 0) return base::Fail("malformed chunked answer");
        size = size * 16 + static_cast<uint64_t>(d);
      }
      if (size == 0) {
        for (;;) {  // trailer fields, up to the blank line
          auto trailer = Line();
          if (!trailer) return std::unexpected(trailer.error());
          if (trailer->empty()) return false;
        }
      }
      auto cut = Exactly(size, body);
      if (!cut || *cut) return cut;
      // Each chunk's data is followed by a line end of its own, which reads as an empty line.
      auto end = Line();
      if (!end) return std::unexpected(end.error());
      if (!end->empty()) return base::Fail("malformed chunked answer");
    }
  }

  AnswerStream& conn_;
  std::string in_;
  size_t pos_ = 0;
  size_t cap_;
};

}  // namespace

// Closes the descriptor held so far and leaves the source with -1, so that just one Socket closes
// each descriptor. The self check keeps a socket from closing the one it is keeping.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// The name must already be in lower case. An absent header and an empty one both give an empty
// string.
std::string HttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Splits off host and port: after the scheme, "u@name:8443/x" gives "name" and 8443. An IPv6 host
// loses its brackets, and a missing or empty port means 443.
base::Result<std::pair<std::string, int>> URLHostPort(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return base::Fail("not an https address: " + std::string(url));
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail("bad address: " + std::string(url));
    host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
  } else {
    const auto colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (host.empty()) return base::Fail("no host in " + std::string(url));
  int port = 443;
  if (!port_text.empty()) {
    port = 0;
    for (char c : port_text) {
      // The size test before each step caps port at 655359, which an int holds; the check after
      // the loop refuses what is above 65535.
      if (c < '0' || c > '9' || port > 65535) return base::Fail("bad port in " + std::string(url));
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return base::Fail("bad port in " + std::string(url));
  }
  return std::make_pair(host, port);
}

// Tries the looked-up addresses in order and returns the first that connects. address must be
// host:port, with IPv6 hosts in brackets, and timeout covers the lookup and all attempts together.
base::Result<Socket> DialTCP(const base::Context& ctx, std::string_view address,
                             std::chrono::milliseconds timeout) {
  std::string host, port;
  if (address.starts_with('[')) {
    const auto close = address.find("]:");
    if (close == std::string_view::npos)
      return base::Fail("dial " + std::string(address) + ": bad address");
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return base::Fail("dial " + std::string(address) + ": missing port");
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  const auto deadline = Steady::now() + timeout;
  // The lookup keeps the dial's deadline too: a silent resolver must not outlast it.
  auto list = base::LookupHost(ctx.WithDeadline(deadline), host, port);
  if (!list) {
    return base::Fail("dial " + std::string(address) + ": lookup: " + list.error().message());
  }
  std::string last = "no address";
  for (const base::ResolvedAddress& ai : *list) {
    Socket s(::socket(ai.family, ai.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.protocol));
    if (s.fd() < 0) {
      last = base::ErrnoText(errno);
      continue;
    }
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&ai.addr), ai.len) == 0) return s;
    if (errno != EINPROGRESS) {
      last = base::ErrnoText(errno);
      continue;
    }
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      // Running out of time ends the whole dial, without going on to the next address.
      if (left.count() <= 0 || ctx.Done()) {
        return base::Fail("dial " + std::string(address) + ": " +
                          (ctx.Done() ? ctx.Err().message() : std::string("i/o timeout")));
      }
      pollfd fds[2] = {{s.fd(), POLLOUT, 0}, {ctx.Fd(), POLLIN, 0}};
      const int wait = ctx.PollTimeoutMs(static_cast<int>(left.count()));
      const int rc = ::poll(fds, 2, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) continue;
      if (fds[0].revents == 0) continue;
      // Being writable only says the attempt is over; SO_ERROR says whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return s;
      last = base::ErrnoText(err);
      break;
    }
  }
  return base::Fail("dial " + std::string(address) + ": " + last);
}

// Reads one answer from in. header_until limits the wait for the head alone; head_done is an out
// parameter, since a failure in the body returns no resp to tell how far it got.
base::Result<HttpResponse> ReadAnswer(AnswerStream& in, const std::string& method,
                                      Steady::time_point header_until, size_t max_body,
                                      bool& head_done) {
  // The answer head, after any interim 1xx heads.
  HttpResponse resp;
  std::string buf;
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) return base::Fail("answer head too long");
      auto more = in.ReadMore(buf, header_until, "timeout awaiting response headers");
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        return base::Fail(buf.empty() ? "connection closed without an answer"
                                      : "connection closed inside the answer head");
      }
    }
    if (auto st = ParseHead(std::string_view(buf).substr(0, end), resp); !st) {
      return std::unexpected(st.error());
    }
    // What stays in buf is the start of the body, or of the next head after an interim one.
    buf.erase(0, end + 4);
    // Interim answers such as 100 are skipped and the next head is read; 101 is final, as no other
    // HTTP head follows it.
    if (resp.status < 100 || resp.status >= 200 || resp.status == 101) break;
  }
  head_done = true;

  // A body longer than the cap is cut there: the capped body is the answer.
  BodyReader reader(in, std::move(buf), max_body);
  auto cut = reader.Read(resp, method, resp.body);
  if (!cut) return std::unexpected(cut.error());
  return resp;
}

base::Result<HttpResponse> Exchange(const base::Context& ctx, const HttpRequest& req,
                                    Steady::time_point deadline, const HttpOptions& opts) {
  auto hp = URLHostPort(req.url);
  if (!hp) return std::unexpected(hp.error());
  const auto& [host, port] = *hp;
  // The port is already split off, so a colon left in host means an IPv6 address, which needs its
  // brackets back.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string address =
      v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);

  base::Context dial_ctx = ctx.WithDeadline(deadline);
  auto sock = opts.dial ? opts.dial(dial_ctx, "tcp", address)
                        : DialTCP(dial_ctx, address, std::chrono::milliseconds(10'000));
  if (!sock) return std::unexpected(sock.error());
  if (Steady::now() >= deadline) return base::Fail("context deadline exceeded");

  bool head_done = false;
  // Wraps a failure after the dial: a cancelled context takes precedence over the error it caused,
  // and once the head has arrived the error carries BodyNotRead, so a caller can tell that the
  // server did answer.
  auto fail = [&](const base::Error& e) -> std::unexpected<base::Error> {
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::string what = base::StripControl(e.message());
    if (head_done) return base::Fail(base::Error::With(BodyNotRead{}, std::move(what)));
    return base::Fail(std::move(what));
  };

  // A fresh connection for every exchange, closed with it: the dial decides each time which
  // address (and firewall mark) carries it.
  Conn conn(ctx, deadline);
  if (auto st = conn.Open(std::move(*sock), host, opts); !st) return fail(st.error());
  // The limit for the answer head runs from here, so sending the request counts against it.
  const auto tls_done = Steady::now();

  std::string host_header = v6 ? "[" + host + "]" : host;
  if (port != 443) host_header += ":" + std::to_string(port);
  std::string out =
      req.method + " " + RequestTarget(req.url) + " HTTP/1.1\r\nHost: " + host_header +
      "\r\nUser-Agent: " + base::StripControl(opts.user_agent) + "\r\nAccept: */*\r\n";
  for (const auto& [name, value] : req.headers) {
    out += base::StripControl(name) + ": " + base::StripControl(value) + "\r\n";
  }
  // A body is sent only for methods other than GET and HEAD; then the length is given even when it
  // is 0.
  if (req.method != "GET" && req.method != "HEAD") {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  // Matches the one-exchange connection and lets an answer without a length end at the close.
  out += "Connection: close\r\n\r\n";
  if (req.method != "GET" && req.method != "HEAD") out += req.body;
  if (auto st = conn.WriteAll(out); !st) return fail(st.error());

  auto resp =
      ReadAnswer(conn, req.method, tls_done + opts.response_header, opts.max_body, head_done);
  if (!resp) return fail(resp.error());
  return resp;
}

}  // namespace kelbo::hub
