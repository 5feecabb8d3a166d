// The services the application calls besides the VPN API, served on the testbed internet's
// addresses (testbed_config.h): the identity service with its token endpoint and the cloud
// functions (the account tests' double, behind TLS), the public-IP lookup that tells a client
// the address it came from, the speed test's download file and upload sink, and the website
// with the update manifest and the pages that links open. TLS uses the testbed's server
// certificate, so the testbed's CA vouches for these as for the API.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "tests/netns/netns.h"

namespace kelbo::app::testing {
class IdentityDouble;
}

namespace kelbo::testbed {

// Where an address is, as the public-IP lookup reports it.
struct GeoPlace {
  std::string country;
  std::string country_code;
  std::string city;
};

struct AppServicesOptions {
  std::string cert_path;  // PEM server certificate covering the services' addresses
  std::string key_path;   // its key
  // What the lookup says of an address (the nodes' addresses); others are "the user's ISP".
  std::map<std::string, GeoPlace> places;
};

class AppServices {
 public:
  // Listens in `ns` (the caller's namespace when null), where the addresses must exist.
  static base::Result<std::unique_ptr<AppServices>> Start(const netns_testing::Netns* ns,
                                                          const AppServicesOptions& options);
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  app::testing::IdentityDouble& Identity();
  // Requests each service answered: "identity", "geoip", "speed", "website".
  int Requests(const std::string& service) const;
  // The client addresses the public-IP lookup saw, oldest first.
  std::vector<std::string> GeoAskers() const;

  struct Impl;

 private:
  explicit AppServices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbo::testbed
