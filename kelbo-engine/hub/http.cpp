#include "kelbo-engine/hub/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "kelbo-engine/base/text.h"

namespace kelbo::hub {

namespace {

using Steady = std::chrono::steady_clock;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks share with Exchange.
struct Transfer {
  const base::Context* ctx = nullptr;
  const HttpOptions* opts = nullptr;
  int fd = -1;  // handed to curl once
  HttpResponse resp;
  bool headers_done = false;
  bool truncated = false;
  bool header_timeout = false;
  CURL* easy = nullptr;
  Steady::time_point tls_done{};  // the header wait counts from the end of the handshake
};

curl_socket_t OpenSocket(void* p, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(p);
  if (t->fd < 0) return CURL_SOCKET_BAD;
  return std::exchange(t->fd, -1);
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int CloseSocket(void*, curl_socket_t fd) { return ::close(fd); }

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new head (after an interim 1xx answer)
    return len;
  }
  if (line.empty()) {
    t->headers_done = true;
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.headers[name] = std::string(value);
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  const size_t room = t->opts->max_body - t->resp.body.size();
  if (len > room) {
    t->resp.body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer; the capped body is the answer
  }
  t->resp.body.append(data, len);
  return len;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  if (t->ctx->Done()) return 1;
  if (t->headers_done) return 0;
  if (t->tls_done == Steady::time_point{}) {
    curl_off_t app = 0;
    curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &app);
    if (app > 0) t->tls_done = Steady::now();
    return 0;
  }
  if (Steady::now() - t->tls_done > t->opts->response_header) {
    t->header_timeout = true;
    return 1;
  }
  return 0;
}

}  // namespace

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

std::string HttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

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
      if (c < '0' || c > '9' || port > 65535) return base::Fail("bad port in " + std::string(url));
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return base::Fail("bad port in " + std::string(url));
  }
  return std::make_pair(host, port);
}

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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return base::Fail("dial " + std::string(address) + ": lookup: " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(list, ::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Socket s(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.fd() < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0) return s;
    if (errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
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
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return s;
      last = std::strerror(err);
      break;
    }
  }
  return base::Fail("dial " + std::string(address) + ": " + last);
}

base::Result<HttpResponse> Exchange(const base::Context& ctx, const HttpRequest& req,
                                    Steady::time_point deadline, const HttpOptions& opts) {
  InitCurlOnce();
  auto hp = URLHostPort(req.url);
  if (!hp) return std::unexpected(hp.error());
  const auto& [host, port] = *hp;
  const bool v6 = host.find(':') != std::string::npos;
  const std::string address =
      v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);

  base::Context dial_ctx = ctx.WithDeadline(deadline);
  auto sock = opts.dial ? opts.dial(dial_ctx, "tcp", address)
                        : DialTCP(dial_ctx, address, std::chrono::milliseconds(10'000));
  if (!sock) return std::unexpected(sock.error());

  Transfer t;
  t.ctx = &ctx;
  t.opts = &opts;
  t.fd = sock->Release();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    ::close(t.fd);
    return base::Fail("http client not available");
  }
  CURL* c = easy.get();
  t.easy = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The name must not be looked up again: the socket is already connected. The address
  // here only satisfies curl's resolver step.
  std::unique_ptr<curl_slist, SlistFree> resolve;
  if (!v6 && host.find_first_not_of("0123456789.") != std::string::npos) {
    resolve.reset(
        curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str()));
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [name, value] : req.headers) {
    curl_slist* l =
        curl_slist_append(headers.get(), (name + ": " + base::StripControl(value)).c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  }
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_USERAGENT, opts.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, SockOpt);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_blob ca{};
  if (!opts.ca_pem.empty()) {
    ca.data = const_cast<char*>(opts.ca_pem.data());
    ca.len = opts.ca_pem.size();
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  if (left.count() <= 0) {
    if (t.fd >= 0) ::close(t.fd);
    return base::Fail("context deadline exceeded");
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(left, opts.tls_handshake).count()));

  const CURLcode rc = curl_easy_perform(c);
  if (t.fd >= 0) ::close(t.fd);  // never handed over
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    if (t.header_timeout) return base::Fail("timeout awaiting response headers");
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::string what = base::StripControl(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (t.headers_done) return base::Fail(base::Error::With(BodyNotRead{}, what));
    return base::Fail(what);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

}  // namespace kelbo::hub
