// The testbed's keys follow from its configuration alone, and the kit files kept beside the
// sources are exactly what that configuration gives: a daemon built with them trusts a
// testbed started from the same file.
#include <gtest/gtest.h>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/kit/kit.h"
#include "testbed/api/ed25519.h"
#include "testbed/api/sealer.h"
#include "testbed/service/ns_services.h"
#include "testbed/service/testbed_config.h"

namespace kelbo::testbed {
namespace {

TestbedConfig Sample(std::string seed = "s1") {
  auto c = ParseTestbedConfig(
      R"({"seed":")" + seed +
      R"(","network_id":"n","api_host":"203.0.113.10","probe_name":"p.test","page_name":"w.test"})");
  EXPECT_TRUE(c) << c.error().what();
  return *c;
}

TEST(TestbedConfig, KeysFollowTheSeedOnly) {
  auto a = Sample("s1"), b = Sample("s1"), c = Sample("s2");
  EXPECT_EQ(a.Keys().ToJson(), b.Keys().ToJson());
  EXPECT_NE(a.Keys().ToJson(), c.Keys().ToJson());
  auto k = a.Keys();
  // No two purposes share a key.
  EXPECT_NE(k.root_seeds[0], k.root_seeds[1]);
  EXPECT_NE(k.working_seed, k.tenant_seed);
  EXPECT_NE(a.TenantKeyHalves().first, k.tenant_seed);
}

TEST(TestbedConfig, KitAssemblesTheTenantKeyAndTrustsTheRoots) {
  auto c = Sample();
  auto kit = c.Kit();
  EXPECT_TRUE(kit.Complete());
  EXPECT_EQ(kit.api_base, "https://203.0.113.10");
  auto key = kit::TenantKey(kit.tenant_key_a, kit.tenant_key_b);
  ASSERT_EQ(key.size(), 64u);
  auto tenant = Ed25519Key::FromSeed(c.Keys().tenant_seed);
  ASSERT_TRUE(tenant);
  EXPECT_EQ(key, tenant->PrivateKey64());
  auto roots = kit.DecodedTrustRoots();
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[0], Ed25519Key::FromSeed(c.Keys().root_seeds[0])->PublicKey());
}

TEST(TestbedConfig, ApiBaseShowsOnlyAnUnusualPort) {
  auto c = Sample();
  c.api_port = 8443;
  EXPECT_EQ(c.ApiBase(), "https://203.0.113.10:8443");
}

TEST(TestbedConfig, RefusesWhatABuildCouldNotCarry) {
  const char* bad[] = {
      "[]",
      R"({"network_id":"n","api_host":"203.0.113.10","probe_name":"p","page_name":"w"})",
      R"({"seed":"s","network_id":"a\"b","api_host":"203.0.113.10","probe_name":"p","page_name":"w"})",
      R"({"seed":"s","network_id":"n","api_host":"api.test","probe_name":"p","page_name":"w"})",
      R"({"seed":"s","network_id":"n","api_host":"203.0.113.300","probe_name":"p","page_name":"w"})",
      R"({"seed":"s","network_id":"n","api_host":"203.0.113.10x","probe_name":"p","page_name":"w"})",
      R"({"seed":"s","network_id":"n","api_host":"203.0.113.10","api_port":70000,"probe_name":"p","page_name":"w"})",
  };
  for (const char* text : bad) {
    auto c = ParseTestbedConfig(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message().rfind("testbed config: ", 0), 0u) << c.error().message();
  }
}

// The files the lead merges and the build uses must never drift from the configuration.
TEST(TestbedConfig, CommittedKitFilesMatchTheConfiguration) {
  auto c = LoadTestbedConfig(DefaultConfigPath());
  ASSERT_TRUE(c) << c.error().what();
  auto script = base::ReadFile(std::string(KELBO_TESTBED_DIR) + "/testbed-kit.cmake");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, KitCacheScript(*c))
      << "regenerate with: kelbo-testbed kit > testbed/service/testbed-kit.cmake";
  auto preset = base::ReadFile(std::string(KELBO_TESTBED_DIR) + "/testbed-preset.json");
  ASSERT_TRUE(preset);
  EXPECT_EQ(*preset, KitPresetJson(*c)) << "regenerate with: kelbo-testbed kit --preset";

  // The root's presets carry the same "testbed" preset: it is what scripts/demo builds.
  auto root = base::ReadFile(std::string(KELBO_TESTBED_DIR) + "/../../CMakePresets.json");
  ASSERT_TRUE(root);
  auto presets = base::Json::parse(*root, nullptr, false);
  ASSERT_FALSE(presets.is_discarded());
  base::Json found;
  for (const auto& p : presets["configurePresets"]) {
    if (p.value("name", "") == "testbed") found = p;
  }
  EXPECT_EQ(found, base::Json::parse(KitPresetJson(*c)))
      << "copy testbed/service/testbed-preset.json into the root's CMakePresets.json";
}

// The shipped build's defaults never name the testbed: only a build configured with the
// testbed's settings talks to it.
TEST(TestbedConfig, TheDefaultBuildSettingsNameNothingOfTheTestbed) {
  auto c = LoadTestbedConfig(DefaultConfigPath());
  ASSERT_TRUE(c) << c.error().what();
  const std::string root = std::string(KELBO_TESTBED_DIR) + "/../../";
  for (const char* file : {"cmake/KelboAppSettings.cmake", "kelbo-engine/kit/CMakeLists.txt"}) {
    auto text = base::ReadFile(root + file);
    ASSERT_TRUE(text) << file;
    for (const auto& [name, value] : TestbedBuildSettings(*c)) {
      if (name == "KELBO_BUILD_NAME") continue;  // "testbed" is an ordinary word
      EXPECT_EQ(text->find(value), std::string::npos) << file << " defaults " << name;
    }
    EXPECT_EQ(text->find("203.0.113."), std::string::npos) << file;
  }
}

TEST(TestbedResolver, AnswersKnownNamesOnly) {
  std::map<std::string, std::array<uint8_t, 4>> names = {{"page.kelbo.test", {203, 0, 113, 80}}};
  // Case does not matter to DNS.
  auto ans = ResolverAnswer(DnsQueryA("Page.Kelbo.TEST", 0x1234), names);
  EXPECT_EQ(DnsFirstA(ans, 0x1234), "203.0.113.80");
  EXPECT_EQ(DnsFirstA(ans, 0x1235), "") << "an answer to another query";

  auto nx = ResolverAnswer(DnsQueryA("other.test", 7), names);
  ASSERT_GE(nx.size(), 12u);
  EXPECT_EQ(nx[3] & 0x0f, 3) << "NXDOMAIN";
  EXPECT_EQ(DnsFirstA(nx, 7), "");

  auto aaaa = DnsQueryA("page.kelbo.test", 9);
  aaaa[aaaa.size() - 3] = 28;  // AAAA
  auto none = ResolverAnswer(aaaa, names);
  ASSERT_GE(none.size(), 12u);
  EXPECT_EQ(none[3] & 0x0f, 0);
  EXPECT_EQ(none[7], 0) << "no record for a type it does not have";

  // Malformed queries get no answer at all.
  auto cut = DnsQueryA("page.kelbo.test", 1);
  cut.resize(20);
  EXPECT_TRUE(ResolverAnswer(cut, names).empty());
  auto reply = DnsQueryA("page.kelbo.test", 1);
  reply[2] |= 0x80;
  EXPECT_TRUE(ResolverAnswer(reply, names).empty());
  auto pointer = DnsQueryA("page.kelbo.test", 1);
  pointer[12] = 0xc0;
  EXPECT_TRUE(ResolverAnswer(pointer, names).empty());
}

}  // namespace
}  // namespace kelbo::testbed
