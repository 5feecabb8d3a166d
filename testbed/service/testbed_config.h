// The fixed identity of a local test service: its network identifier, API address, probe and
// page names, and one seed text from which every key of the service's signing chain and the
// tenant key are derived. A daemon built with the kit these values give (testbed-kit.cmake)
// trusts every testbed started from the same configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/kit/kit.h"
#include "testbed/api/api_double.h"

namespace kelbo::testbed {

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

// The CMake initial-cache script of the kit (`cmake -C <file>`), and the "cacheVariables"
// object of a configure preset with the same values.
std::string KitCacheScript(const TestbedConfig& config);
std::string KitPresetJson(const TestbedConfig& config);

}  // namespace kelbo::testbed
