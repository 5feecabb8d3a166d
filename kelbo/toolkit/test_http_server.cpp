/*
 * Runs a real HTTP server on a loopback port for client tests, with routes that return fixed
 * answers, echo the request, stream large or stalled bodies, or count uploads. The constructor
 * registers the routes, binds, and starts the serving thread, so url() works as soon as it
 * returns. Handlers run on the server's threads and share atomic counters and the closing flag
 * with the test. Stalled handlers block in waitForClose() until the destructor raises that flag.
 * SilentListener is a bare listening socket that never answers.
 */
#include "kelbo/toolkit/test_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kelbo::toolkit::testing {
namespace {

// 100 * 1024 * 1024 bytes.
constexpr std::size_t kBigFile = 104857600;
constexpr std::size_t kTrickle = 1000;

std::filesystem::path makeCertificate() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kelbo-tls-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path dir(tmpl);
  // With -nodes the key is stored without a passphrase, so the server can load it unattended.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("openssl could not make a certificate");
  return dir;
}

}  // namespace

TestHttpServer::TestHttpServer(bool tls) : tls_(tls) {
  if (tls) {
    // The files must exist before the SSLServer is built, since its constructor loads them.
    certDir_ = makeCertificate();
    server_ = std::make_unique<httplib::SSLServer>((certDir_ / "cert.pem").c_str(),
                                                   (certDir_ / "key.pem").c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  auto& s = *server_;
  s.Get("/json", [](const httplib::Request& req, httplib::Response& res) {
    std::string query;
    // Rebuilt from the parsed parameters, which httplib keeps sorted by name, so ?b=2&a=1 is
    // reported as a=1&b=2.
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    res.set_content(nlohmann::json{{"ok", true}, {"query", query}}.dump(), "application/json");
  });
  s.Get("/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain text", "text/plain");
  });
  s.Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":{"message":"EMAIL_EXISTS"}})", "application/json");
  });
  s.Get("/status/500", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<h1>oops</h1>", "text/html");
  });
  s.Get("/badjson", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{not json", "application/json");
  });
  s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(nlohmann::json{{"method", req.method},
                                   {"contentType", req.get_header_value("Content-Type")},
                                   {"body", req.body},
                                   {"header", req.get_header_value("X-Test")}}
                        .dump(),
                    "application/json");
  });
  s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
    // Counted before blocking, so a test can watch waiting() to learn that its request has arrived
    // here.
    ++waiting_;
    waitForClose();
    res.set_content("late", "text/plain");
  });
  s.Get("/100MB.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kBigFile, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // httplib calls the provider again until the whole length is sent,
                               // so a piece may stay at 64 KiB or less. Each byte depends only on
                               // its absolute position: byte 1000 is 1000 % 251 = 247 whether it
                               // comes from a full download or from a range starting there.
                               std::string piece(std::min<size_t>(length, 65536), '\0');
                               for (size_t i = 0; i < piece.size(); ++i) {
                                 piece[i] = static_cast<char>((offset + i) % 251);
                               }
                               return sink.write(piece.data(), piece.size());
                             });
  });
  s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
    // The counter sent lives in the mutable lambda made for this request, so each request starts
    // again at 0.
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, sent = 0](size_t, httplib::DataSink& sink) mutable {
                                       if (sent < 3) {
                                         ++sent;
                                         std::string piece(kTrickle, 'x');
                                         return sink.write(piece.data(), piece.size());
                                       }
                                       // The fourth call stalls here after 3 * 1000 bytes have
                                       // gone out. The client sees a body that has begun but does
                                       // not end until done() finishes it.
                                       ++waiting_;
                                       waitForClose();
                                       sink.done();
                                       return true;
                                     });
  });
  s.Post("/__up", [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    // n counts this request alone, while uploaded_ adds up over all requests and grows as the
    // chunks arrive, so a test can follow an upload in progress.
    long long n = 0;
    reader([&](const char*, size_t len) {
      n += static_cast<long long>(len);
      uploaded_ += static_cast<long long>(len);
      return true;
    });
    // Decided after the body has been read, so a failing upload still receives and counts its
    // bytes.
    if (req.has_header("X-Fail")) res.status = 500;
    res.set_content(nlohmann::json{{"received", n}}.dump(), "application/json");
  });

  // Binding is separate from listening so that the port is known, and a failed bind throws, before
  // the thread exists.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag and the wake-up come before stop() and join(): a handler still blocked in
// waitForClose() would otherwise hold up the join until its timeout. The certificate directory
// goes last, when nothing serves from it any more.
TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
  if (!certDir_.empty()) std::filesystem::remove_all(certDir_);
}

void TestHttpServer::waitForClose() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate also covers a flag raised before the wait began. The 60 seconds bound a stalled
  // request if the server is not closed.
  cv_.wait_for(lock, std::chrono::seconds(60), [this] { return closing_; });
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

SilentListener::SilentListener() {
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // then reads back. There is no accept() call: the kernel completes connections within the
  // backlog of 16 by itself.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("the silent listener could not start");
  }
  // The socket address holds the port in network byte order.
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelbo::toolkit::testing
