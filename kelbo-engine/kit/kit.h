// The connection kit: the network identifier, API base address, catalog trust roots and
// tenant key material that tie the daemon to one VPN service. The build's own kit comes
// from build settings; tests and the local service double hand their own Kit to the code
// that takes one, so they need no rebuild.
#pragma once

#include <string>
#include <vector>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"

namespace kelbo::kit {

struct Kit {
  std::string network_id;
  std::string api_base;
  std::vector<std::string> trust_roots;  // standard Base64, each of 32 bytes when sound
  base::Bytes tenant_key_a;              // 32 bytes each; their XOR is the tenant seed
  base::Bytes tenant_key_b;
  std::string probe_name;

  // Network identifier, API base address and trust roots all present. The tenant key
  // is not part of it.
  bool Complete() const;
  // The trust roots as raw keys; an error names the first root that is not the standard
  // Base64 form of exactly 32 bytes.
  base::Result<std::vector<base::Bytes>> DecodedTrustRoots() const;
};

// The kit this program was built with.
const Kit& BuildKit();

// "a,b" → {"a", "b"}; blanks around entries are dropped, empty entries skipped.
std::vector<std::string> SplitTrustRoots(const std::string& text);

// The tenant's Ed25519 private key (32-byte seed, then its 32-byte public key) from two
// 32-byte arrays, or an empty key when either array is not 32 bytes long.
base::Bytes TenantKey(const base::Bytes& a, const base::Bytes& b);
// TenantKey of the build's kit.
base::Bytes TenantKey();

}  // namespace kelbo::kit
