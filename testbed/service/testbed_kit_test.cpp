// A program linked with kelbo_kit_testbed carries the testbed's kit.
#include <gtest/gtest.h>

#include "kelbo-engine/kit/kit.h"
#include "testbed/service/testbed_config.h"

namespace kelbo::testbed {
namespace {

TEST(TestbedKit, BuildKitIsTheTestbedsKit) {
  auto c = LoadTestbedConfig(DefaultConfigPath());
  // Stops the test here on a failed load, since `c->Kit()` below needs a value.
  ASSERT_TRUE(c) << c.error().what();
  const kit::Kit& built = kit::BuildKit();
  kit::Kit want = c->Kit();
  EXPECT_TRUE(built.Complete());
  EXPECT_EQ(built.network_id, want.network_id);
  EXPECT_EQ(built.api_base, want.api_base);
  EXPECT_EQ(built.trust_roots, want.trust_roots);
  EXPECT_EQ(built.probe_name, want.probe_name);
  // Compares the assembled keys, not the two arrays each is built from.
  EXPECT_EQ(kit::TenantKey(), kit::TenantKey(want.tenant_key_a, want.tenant_key_b));
  // Two empty keys would also compare equal, so the length is checked separately.
  EXPECT_EQ(kit::TenantKey().size(), 64u);
}

}  // namespace
}  // namespace kelbo::testbed
