/*
 * Checks the kit's helpers on made-up values, then the build's own kit. Generated key pairs and a
 * test sealer supply the expected seeds and roots, so results are compared with independent
 * values.
 */
#include "kelbo-engine/kit/kit.h"

#include <gtest/gtest.h>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/contract/ed25519.h"
#include "kelbo-engine/contract/testing/sealer.h"

namespace kelbo::kit {
namespace {

TEST(TenantKey, NeedsTwoArraysOf32Bytes) {
  EXPECT_TRUE(TenantKey(base::Bytes(31, 1), base::Bytes(32, 2)).empty());
  EXPECT_TRUE(TenantKey(base::Bytes(32, 1), base::Bytes(33, 2)).empty());
  EXPECT_TRUE(TenantKey({}, {}).empty());
}

TEST(TenantKey, IsTheKeyOfTheXorSeed) {
  auto tenant = contract::testing::KeyPair::Generate();
  base::Bytes a(32), b(32);
  for (size_t i = 0; i < 32; ++i) {
    // An arbitrary pattern, cut to a byte: 48 for i = 1, and 270 becomes 14 for i = 7. Since b is
    // the seed XOR a, combining both arrays gives the seed back.
    a[i] = static_cast<uint8_t>(i * 37 + 11);
    b[i] = tenant.seed[i] ^ a[i];
  }
  base::Bytes key = TenantKey(a, b);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(base::Bytes(key.begin(), key.begin() + 32), tenant.seed);
  EXPECT_EQ(base::Bytes(key.begin() + 32, key.end()), tenant.public_key);
}

TEST(Kit, CompletenessAndTrustRoots) {
  Kit k;
  EXPECT_FALSE(k.Complete());
  k.network_id = "net";
  k.api_base = "https://api.example.test";
  EXPECT_FALSE(k.Complete());
  auto sealer = contract::testing::Sealer("net", 0);
  k.trust_roots = SplitTrustRoots(sealer.RootsText());
  ASSERT_EQ(k.trust_roots.size(), 2u);
  EXPECT_TRUE(k.Complete());
  auto roots = k.DecodedTrustRoots();
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, sealer.Roots());

  // Valid Base64, but of 31 bytes: the two good roots before it don't save the result.
  k.trust_roots.push_back(base::Base64Encode(base::Bytes(31, 0)));
  auto bad = k.DecodedTrustRoots();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("is not the Base64 form of 32 bytes"), std::string::npos);
}

TEST(Kit, SplitTrustRoots) {
  EXPECT_TRUE(SplitTrustRoots("").empty());
  // Covers blanks on both sides of an entry and the two empty entries after the last commas.
  EXPECT_EQ(SplitTrustRoots(" a , b,,"), (std::vector<std::string>{"a", "b"}));
}

TEST(Kit, ShippedDefaultsAreIncompleteUnlessConfigured) {
  const Kit& k = BuildKit();
  // A build configured with real values passes; the placeholders do not.
  if (k.network_id.empty() || k.api_base.empty() || k.trust_roots.empty()) {
    EXPECT_FALSE(k.Complete());
  } else {
    EXPECT_TRUE(k.Complete());
  }
  // Compares two conditions, so it holds for configured and unconfigured builds alike: a 64-byte
  // key exists exactly when both arrays have 32 bytes.
  EXPECT_EQ(TenantKey().size() == 64, k.tenant_key_a.size() == 32 && k.tenant_key_b.size() == 32);
}

}  // namespace
}  // namespace kelbo::kit
