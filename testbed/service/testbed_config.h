// The fixed identity of a local test service: its network identifier, API address, probe and
// page names, and one seed text from which every key of the service's signing chain and the
// tenant key are derived. A daemon built with the kit these values give (testbed-kit.cmake)
// trusts every testbed started from the same configuration.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/kit/kit.h"
#include "testbed/api/api_double.h"

namespace kelbo::testbed {

// The internet's addresses of the application's other services (testbed/app_services): the
// identity service with the cloud functions (HTTPS), the public-IP lookup (plain HTTP), the
// speed test's download and upload host (HTTPS) and the website with the update manifest
// (HTTPS). Their TLS certificate is the API double's, so one test CA vouches for all.
inline constexpr const char* kIdentityAddress = "203.0.113.20";
inline constexpr const char* kGeoIpAddress = "203.0.113.30";
inline constexpr const char* kSpeedTestAddress = "203.0.113.40";
inline constexpr const char* kWebsiteAddress = "203.0.113.50";
inline constexpr const char* kPublicResolver = "203.0.113.53";

struct TestbedConfig {
  std::string seed;        // any text; the same text gives the same keys
  std::string network_id;  // the catalog's and the kit's network identifier
  std::string api_host;    // numeric address of the API double in the "internet"
  int api_port = 443;
  std::string probe_name;  // the name the daemon's usefulness probe asks for
  std::string page_name;   // the test page's name

  // "https://host" (and ":port" unless 443): the kit's API base address.
  std::string ApiBase() const;
  // The double's signing, trust-root and tenant seeds.
  DoubleKeys Keys() const;
  // The tenant key as the build stores it: a derived first array and the array that XORs
  // with it to the tenant seed.
  std::pair<base::Bytes, base::Bytes> TenantKeyHalves() const;
  // The trust roots of Keys(), standard Base64.
  std::vector<std::string> TrustRoots() const;
  // The whole kit a daemon needs to talk to this testbed.
  kit::Kit Kit() const;
};

// The configuration file kept beside the sources (testbed/service/testbed.json).
std::string DefaultConfigPath();

// Reads a configuration ("seed", "network_id", "api_host", "api_port", "probe_name",
// "page_name"); every key is required but "api_port". Errors begin "testbed config: ".
base::Result<TestbedConfig> ParseTestbedConfig(std::string_view json_text);
base::Result<TestbedConfig> LoadTestbedConfig(const std::string& path);

// The build settings of a daemon and an application that use this testbed: the daemon's kit
// and the application's service addresses, in the order the files list them.
std::vector<std::pair<std::string, std::string>> TestbedBuildSettings(const TestbedConfig& config);

// The CMake initial-cache script of those settings (`cmake -C <file>`), and the configure
// preset "testbed" with the same values.
std::string KitCacheScript(const TestbedConfig& config);
std::string KitPresetJson(const TestbedConfig& config);

}  // namespace kelbo::testbed
