// Downloads the update manifest from the product website through the shared HTTP client.
#pragma once

#include <memory>
#include <string>

#include "kelbo/core/update/update_manifest.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/http_client.h"

namespace kelbo::app {

// The product website's base address built into this build (scheme and host, no path).
const std::string& websiteBaseUrl();

class UpdateManifestDataSource {
 public:
  static constexpr const char* kManifestPath = "/linux/update.json";

  // `baseUrl` defaults to the built-in website address; tests point it at a loopback double.
  explicit UpdateManifestDataSource(std::shared_ptr<toolkit::HttpClient> http,
                                    std::string baseUrl = websiteBaseUrl());

  // GET base + "/linux/update.json" with "Cache-Control: no-cache". Fails with the client's
  // HttpException, or with UpdateManifestError for a body that is not a JSON object or has a
  // key of the wrong type.
  toolkit::Future<UpdateManifest> fetch();

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  std::shared_ptr<toolkit::HttpClient> http_;
  std::string baseUrl_;
};

}  // namespace kelbo::app
