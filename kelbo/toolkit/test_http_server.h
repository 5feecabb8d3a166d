// Loopback HTTP doubles for the client's tests: a cpp-httplib server on its own thread (plain
// and TLS with a throwaway self-signed certificate), and a listener that accepts connections
// but never speaks, so a TLS handshake stalls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kelbo::toolkit::testing {

// Routes:
//   GET  /json         {"ok":true,"query":<query string>}  (application/json)
//   GET  /text         "plain text"                         (text/plain)
//   GET  /status/404   404 with {"error":{"message":"EMAIL_EXISTS"}}
//   GET  /status/500   500 with "<h1>oops</h1>"             (text/html)
//   GET  /badjson      200 "{not json"                      (application/json)
//   POST /echo         {"method","contentType","body","header"} of the request
//   GET  /hang         waits until the server closes, then 200
//   GET  /100MB.bin    104857600 bytes (byte i = i % 251), answers Range requests
//   GET  /trickle      chunked: three pieces of 1000 bytes, then waits until the server closes
//   POST /__up         reads the body; {"received":n}; status 500 when "X-Fail" is sent
class TestHttpServer {
 public:
  explicit TestHttpServer(bool tls = false);
  ~TestHttpServer();

  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // Requests that reached a waiting route (/hang, /trickle) so far.
  int waiting() const { return waiting_.load(); }
  // Bytes /__up has read so far.
  long long uploaded() const { return uploaded_.load(); }

 private:
  void waitForClose();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::filesystem::path certDir_;
  bool tls_;
  int port_ = 0;
  std::atomic<int> waiting_{0};
  std::atomic<long long> uploaded_{0};
  std::mutex mu_;  // guards closing_; no other lock is taken while it is held
  std::condition_variable cv_;
  bool closing_ = false;
};

// Accepts TCP connections on 127.0.0.1 (the kernel completes them) and never reads or writes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kelbo::toolkit::testing
