/*
 * Runs an HTTP server on its own thread and answers two paths with one handler, from a reply the
 * test can change at any time. The handler notes the request, waits while answers are held, then
 * copies the reply; the test's calls and the handler meet under one mutex.
 */
#include "kelbo/core/update/manifest_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace kelbo::app::testing {

ManifestServer::ManifestServer() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    std::unique_lock lock(mu_);
    lastCacheControl_ = req.get_header_value("Cache-Control");
    lastPath_ = req.path;
    // The wait gives up the mutex, so serve() and release() can run meanwhile. The reply is read
    // only afterwards, so a held request gets the latest one.
    cv_.wait(lock, [this] { return !holding_ || closing_; });
    res.status = status_;
    res.set_content(body_, contentType_);
  };
  server_->Get("/linux/update.json", handler);
  server_->Get("/other/update.json", handler);
  // Binding before the thread starts makes the port known to baseUrl().
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the manifest double could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ManifestServer::~ManifestServer() {
  {
    std::lock_guard lock(mu_);
    // Set before the join, since a handler still held back would keep the listening thread from
    // ending.
    closing_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string ManifestServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ManifestServer::serve(int status, std::string contentType, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  contentType_ = std::move(contentType);
  body_ = std::move(body);
}

void ManifestServer::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void ManifestServer::release() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  cv_.notify_all();
}

std::string ManifestServer::lastCacheControl() const {
  std::lock_guard lock(mu_);
  return lastCacheControl_;
}

std::string ManifestServer::lastPath() const {
  std::lock_guard lock(mu_);
  return lastPath_;
}

}  // namespace kelbo::app::testing
