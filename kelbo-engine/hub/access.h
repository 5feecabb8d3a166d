// The access grant the service gives a registered device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"

namespace kelbo::hub {

struct AccessTLS {
  std::string token;  // bearer token of the TLS bridge
  int64_t expires_at = 0;
};

struct Access {
  std::string tunnel_public_key;
  std::string tunnel_ip;
  std::vector<std::string> dns;
  int64_t expires_at = 0;
  int64_t ready_deadline = 0;
  std::string stealth;
  std::optional<AccessTLS> tls;
  int64_t fetched_at = 0;  // device time at arrival; set by the client, left out when 0

  base::OrderedJson ToJson() const;
  // Fails on text that is not a JSON object or holds a value of the wrong type.
  static base::Result<Access> FromJson(std::string_view text);
};

}  // namespace kelbo::hub
