// A loopback stand-in for the network tools' public endpoints: the geolocation service's
// "/json", the speed test's "/100MB.bin" and "/__up". Each route runs whatever handler the test
// sets (on the server's thread); handlers may block in waitWhileHeld() until the test releases
// them or the server closes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelbo::app::testing {

class ToolsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using UploadHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                           const httplib::ContentReader&)>;

  ToolsServer();
  ~ToolsServer();
  ToolsServer(const ToolsServer&) = delete;
  ToolsServer& operator=(const ToolsServer&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string baseUrl() const;

  void onGeo(Handler h);
  void onFile(Handler h);
  void onUpload(UploadHandler h);
  // The geolocation route answers `body` with `status` and `contentType`.
  void serveGeo(int status, std::string body, std::string contentType = "application/json");

  void hold();
  void release();
  // Blocks a handler while held; false once the server is closing.
  bool waitWhileHeld();
  bool closing() const;

  int requests(const std::string& path) const;

 private:
  void count(const std::string& path);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards every field below; no other lock is taken while held
  std::condition_variable cv_;
  Handler geo_;
  Handler file_;
  UploadHandler upload_;
  bool holding_ = false;
  bool closing_ = false;
  std::map<std::string, int> requests_;
};

}  // namespace kelbo::app::testing
