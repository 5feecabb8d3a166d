/*
 * Gathers the build's settings into one shared Kit and derives the tenant's key from its two
 * arrays. BuildKit splits the roots text but doesn't decode it, so a malformed root surfaces in
 * DecodedTrustRoots, not when the kit is built. TenantKey without arguments passes the kit's
 * arrays to the two-array form.
 */
#include "kelbo-engine/kit/kit.h"

#include <openssl/crypto.h>

#include <array>

#include "kelbo-engine/contract/ed25519.h"
#include "kelbo-engine/kit/build_kit.h"

namespace kelbo::kit {

namespace {
constexpr size_t kTenantArraySize = 32;

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}
}  // namespace

// Checks presence alone: a root that doesn't decode still counts here.
bool Kit::Complete() const {
  return !network_id.empty() && !api_base.empty() && !trust_roots.empty();
}

base::Result<std::vector<base::Bytes>> Kit::DecodedTrustRoots() const {
  std::vector<base::Bytes> out;
  for (const std::string& root : trust_roots) {
    auto raw = base::Base64Decode(root);
    // One bad root fails the whole list, so a caller never gets a partial set.
    if (!raw || raw->size() != contract::kEd25519PublicKeySize) {
      return base::Fail("kit: trust root " + root + " is not the Base64 form of 32 bytes");
    }
    out.push_back(std::move(*raw));
  }
  return out;
}

std::vector<std::string> SplitTrustRoots(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "a,b", start goes 0, 2, 4 and stops past the length 3. Empty text gets one pass, whose
  // empty entry is dropped.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = Trim(text.substr(start, end - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    start = end + 1;
  }
  return out;
}

const Kit& BuildKit() {
  // Built once, on the first call; C++ makes concurrent first calls wait for it.
  static const Kit kit = [] {
    Kit k;
    k.network_id = build::kNetworkID;
    k.api_base = build::kAPIBase;
    k.trust_roots = SplitTrustRoots(build::kTrustRoots);
    k.tenant_key_a.assign(build::kTenantKeyA, build::kTenantKeyA + build::kTenantKeyASize);
    k.tenant_key_b.assign(build::kTenantKeyB, build::kTenantKeyB + build::kTenantKeyBSize);
    k.probe_name = build::kProbeName;
    return k;
  }();
  return kit;
}

base::Bytes TenantKey(const base::Bytes& a, const base::Bytes& b) {
  if (a.size() != kTenantArraySize || b.size() != kTenantArraySize) return {};
  std::array<uint8_t, kTenantArraySize> seed{};
  for (size_t i = 0; i < kTenantArraySize; ++i) seed[i] = a[i] ^ b[i];
  auto key = contract::Ed25519PrivateKey(seed);
  // The assembled seed lives only in this buffer and in the returned key.
  OPENSSL_cleanse(seed.data(), seed.size());
  // A failed derivation looks the same to the caller as arrays of the wrong length: an empty key.
  if (!key) return {};
  return std::move(*key);
}

base::Bytes TenantKey() { return TenantKey(BuildKit().tenant_key_a, BuildKit().tenant_key_b); }

}  // namespace kelbo::kit
