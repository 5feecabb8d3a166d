// One HTTPS exchange over a connection that our own dial function made: a small HTTP/1.1
// client runs TLS (OpenSSL) on the socket it is handed, so the dial decides the address (and
// later the firewall mark) while the certificate is still checked against the URL's host name.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"

namespace kelbo::hub {

// A connected stream socket, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Dials `address` ("host:port", "[v6]:port") over `network` ("tcp").
using DialFn = std::function<base::Result<Socket>(const base::Context&, std::string_view network,
                                                  std::string_view address)>;

// A plain TCP dial that gives up after `timeout` or when `ctx` ends.
base::Result<Socket> DialTCP(const base::Context& ctx, std::string_view address,
                             std::chrono::milliseconds timeout);

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case; the last one wins
  std::string Header(const std::string& lower_name) const;
};

struct HttpOptions {
  DialFn dial;
  std::string ca_pem;  // trusted authorities instead of the system's; tests only
  std::chrono::milliseconds tls_handshake{10'000};
  std::chrono::milliseconds response_header{15'000};
  size_t max_body = 8 * 1024 * 1024;  // the rest of a longer body is not read
  std::string user_agent = "kelbosvc";
};

// Detail of an exchange whose answer head arrived but whose body could not be read.
struct BodyNotRead {};

// Sends the request and reads the answer, whatever its status, within `deadline` and `ctx`.
base::Result<HttpResponse> Exchange(const base::Context& ctx, const HttpRequest& req,
                                    std::chrono::steady_clock::time_point deadline,
                                    const HttpOptions& opts);

// The host and port of an https URL ("https://h:1/x" → "h", 1; default port 443).
base::Result<std::pair<std::string, int>> URLHostPort(std::string_view url);

}  // namespace kelbo::hub
