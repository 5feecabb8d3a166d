// A loopback double of the product website for the update check's tests: it serves
// "/linux/update.json" with whatever status, content type and body the test sets, and can
// hold the answer back until it is released or the server closes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kelbo::app::testing {

class ManifestServer {
 public:
  ManifestServer();
  ~ManifestServer();
  ManifestServer(const ManifestServer&) = delete;
  ManifestServer& operator=(const ManifestServer&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string baseUrl() const;

  // What the next requests get.
  void serve(int status, std::string contentType, std::string body);
  // Answers wait until release() (or the server's end).
  void hold();
  void release();

  int requests() const { return requests_.load(); }
  // The last request's "Cache-Control" header and path.
  std::string lastCacheControl() const;
  std::string lastPath() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;  // guards every field below; no other lock is taken while held
  std::condition_variable cv_;
  int status_ = 200;
  std::string contentType_ = "application/json";
  std::string body_ = "{}";
  bool holding_ = false;
  bool closing_ = false;
  std::string lastCacheControl_;
  std::string lastPath_;
};

}  // namespace kelbo::app::testing
