/*
 * Runs an HTTP server on a loopback port with three fixed routes, whose answers the test supplies
 * at run time. A request is counted by path, then its route's handler is copied under mu_ and run
 * without the lock; a route with no handler answers 404. Handlers may park in waitWhileHeld(),
 * which hold(), release() and the destructor steer through two flags and cv_.
 */
#include "kelbo/data/network_tools/tools_server.h"

#include <chrono>
#include <stdexcept>

namespace kelbo::app::testing {

ToolsServer::ToolsServer() {
  server_.Get("/json", [this](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    // The handler runs from a copy made under the lock. Calling it with mu_ held would deadlock as
    // soon as it used waitWhileHeld() or closing(), which lock mu_ themselves.
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = geo_;
    }
    if (h)
      h(req, res);
    else
      res.status = 404;
  });
  server_.Get("/100MB.bin", [this](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = file_;
    }
    if (h)
      h(req, res);
    else
      res.status = 404;
  });
  server_.Post("/__up", [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    count(req.path);
    UploadHandler h;
    {
      std::lock_guard lock(mu_);
      h = upload_;
    }
    if (h)
      h(req, res, reader);
    else
      res.status = 404;
  });
  // One request per connection: a kept-alive connection would hold the server's shutdown for
  // its idle time-out.
  server_.set_keep_alive_max_count(1);
  // Binding comes before the thread starts, so port_ is set once and baseUrl() can read it without
  // the lock.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the tools double could not bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ToolsServer::~ToolsServer() {
  {
    std::lock_guard lock(mu_);
    // Set before stop() and join(): a handler parked by hold() has to wake and return, or the join
    // would wait for it for ever.
    closing_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
}

std::string ToolsServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ToolsServer::onGeo(Handler h) {
  std::lock_guard lock(mu_);
  geo_ = std::move(h);
}
void ToolsServer::onFile(Handler h) {
  std::lock_guard lock(mu_);
  file_ = std::move(h);
}
void ToolsServer::onUpload(UploadHandler h) {
  std::lock_guard lock(mu_);
  upload_ = std::move(h);
}

void ToolsServer::serveGeo(int status, std::string body, std::string contentType) {
  onGeo([status, body = std::move(body), contentType = std::move(contentType)](
            const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType);
  });
}

void ToolsServer::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}
void ToolsServer::release() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  cv_.notify_all();
}
bool ToolsServer::waitWhileHeld() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !holding_ || closing_; });
  return !closing_;
}
bool ToolsServer::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

int ToolsServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = requests_.find(path);
  // A path that was never requested gives 0 and adds no entry to the map.
  return it == requests_.end() ? 0 : it->second;
}

void ToolsServer::count(const std::string& path) {
  std::lock_guard lock(mu_);
  ++requests_[path];
}

}  // namespace kelbo::app::testing
