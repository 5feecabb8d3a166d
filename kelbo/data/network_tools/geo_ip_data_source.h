// The one client of the public IP-geolocation service, shared by the public-IP screen and the
// speed test. It keeps no state between lookups.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelbo/data/network_tools/geo_info.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/http_client.h"

namespace kelbo::app {

// The service placed no address ("status" other than "success"), or its answer could not be
// read.
class GeoLookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "http://" and the built-in host of the geolocation service.
std::string geoIpBaseUrl();

class GeoIpDataSource {
 public:
  static constexpr const char* kPath = "/json";
  // The service's answer is a few hundred bytes; anything far larger is not one.
  static constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
  // A lookup that trickles its answer ends here rather than keeping a screen spinning.
  static constexpr std::chrono::seconds kAnswerCap{60};

  // `baseUrl` (scheme and host) defaults to the built-in service; tests point it at a double.
  explicit GeoIpDataSource(std::shared_ptr<toolkit::HttpClient> http,
                           std::string baseUrl = geoIpBaseUrl());
  virtual ~GeoIpDataSource() = default;

  // GET base + "/json". Fails with the client's HttpException, with GeoInfoFormatError for an
  // answer of the wrong shape, or with GeoLookupError ("geo lookup failed: " and the service's
  // "message") when the address could not be placed.
  virtual toolkit::Future<GeoInfo> fetch();

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  std::shared_ptr<toolkit::HttpClient> http_;
  std::string baseUrl_;
};

}  // namespace kelbo::app
