/*
 * Checks how kit, build facts and host hooks come together in the engine's configuration, and
 * whether an engine can be made from them. The fixture gives each test its own state directory and
 * hooks with recognisable values. No test calls Connect; the socket marking test stands outside
 * the fixture because it needs a real socket and root rights.
 */
#include "kelbo-engine/cmd/kelbosvc/program.h"
#include "tests/prerequisite.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/cmd/kelbosvc/net_linux.h"

namespace kelbo::svc {
namespace {

// Completeness hangs on these values: clearing trust_roots alone is enough for the kit to count as
// incomplete.
kit::Kit CompleteKit() {
  kit::Kit k;
  k.network_id = "kelbo-unit";
  k.api_base = "https://203.0.113.10";
  k.trust_roots = {base::Base64Encode(base::Bytes(32, 7))};
  k.tenant_key_a = base::Bytes(32, 0x0f);
  k.tenant_key_b = base::Bytes(32, 0xf0);
  k.probe_name = "probe.kelbo.test";
  return k;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps parallel runs out of each other's state. TearDown deletes the whole
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("kelbo-program-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
    deps_.state_dir = dir_;
    deps_.os_version = "linux/6.1.0";
    deps_.fwmark = kTunnelMark;
    // The hook holds a pointer to the fixture, so nothing built from deps_ may call it after the
    // test ends.
    deps_.control = [this](int fd) {
      controlled_fd_ = fd;
      return base::Status{};
    };
    deps_.memory = [] { return std::pair<uint64_t, uint64_t>{1, 2}; };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  EngineDeps deps_;
  int controlled_fd_ = -1;
};

TEST_F(ProgramTest, EngineConfigComesFromKitBuildAndHooks) {
  const kit::Kit k = CompleteKit();
  const BuildInfo build = MakeBuildInfo(k);
  core::Config c = MakeEngineConfig(k, build, deps_);
  EXPECT_EQ(c.StateDir, dir_);
  EXPECT_EQ(c.NetworkID, "kelbo-unit");
  EXPECT_EQ(c.APIBase, "https://203.0.113.10");
  EXPECT_EQ(c.TrustRoots, k.trust_roots);
  EXPECT_EQ(c.Platform, "linux");
  EXPECT_EQ(c.AppVersion, build.app_version);
  EXPECT_EQ(c.Build, build.build);
  EXPECT_EQ(c.OSVersion, "linux/6.1.0");
  EXPECT_EQ(c.ProbeName, "probe.kelbo.test");
  // The tenant key is assembled from the two halves: seed then public key.
  ASSERT_EQ(c.TenantKey.size(), 64u);
  EXPECT_EQ(c.TenantKey, kit::TenantKey(k.tenant_key_a, k.tenant_key_b));
  auto* store = dynamic_cast<identity::FileStore*>(c.Secrets.get());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Path(), dir_ / "identity.bin");
  // The mark is written out instead of using kTunnelMark, so a change of the constant fails here.
  EXPECT_EQ(c.Hooks.Sockets.Fwmark, 30320u);
  EXPECT_FALSE(c.Hooks.Sockets.Protect);
  EXPECT_FALSE(c.Hooks.Sockets.NewBind);
  EXPECT_FALSE(c.Hooks.Resolve);
  EXPECT_FALSE(c.Hooks.PrepareResolve);
  ASSERT_TRUE(c.Hooks.Control);
  // No socket is involved: 42 only has to travel through the hook into controlled_fd_, which
  // starts at -1.
  EXPECT_TRUE(c.Hooks.Control("tcp", "203.0.113.10:443", 42));
  EXPECT_EQ(controlled_fd_, 42);
  ASSERT_TRUE(c.Hooks.Memory);
  // Memory gives the pair {1, 2}, so finding 2 in second also shows that the halves were not
  // swapped.
  EXPECT_EQ(c.Hooks.Memory().second, 2u);
  EXPECT_FALSE(c.Parts.Api);
  EXPECT_FALSE(c.Parts.Up);
}

TEST_F(ProgramTest, BuildInfoTellsWhetherTheKitIsComplete) {
  BuildInfo full = MakeBuildInfo(CompleteKit());
  EXPECT_TRUE(full.kit_complete);
  EXPECT_EQ(full.network_id, "kelbo-unit");
  EXPECT_FALSE(full.app_version.empty());
  EXPECT_FALSE(full.build.empty());
  EXPECT_FALSE(full.wireguard_version.empty());
  kit::Kit partial = CompleteKit();
  partial.trust_roots.clear();
  EXPECT_FALSE(MakeBuildInfo(partial).kit_complete);
}

TEST_F(ProgramTest, FactoryRefusesAnIncompleteKit) {
  kit::Kit empty;
  auto made = MakeEngineFactory(empty, MakeBuildInfo(empty))(deps_);
  ASSERT_FALSE(made);
  // The fixture does supply a state directory, so it is the empty network id and API base that
  // cause the refusal. The text is compared in full and has to follow the engine's wording.
  EXPECT_EQ(made.error().message(), "core: StateDir, NetworkID and APIBase are required");
}

TEST_F(ProgramTest, FactoryBuildsAnIdleEngineWithoutACatalog) {
  const kit::Kit k = CompleteKit();
  auto made = MakeEngineFactory(k, MakeBuildInfo(k))(deps_);
  ASSERT_TRUE(made) << made.error().message();
  // The first star opens the result, the second the owning pointer; made must therefore outlive e.
  EngineApi& e = **made;
  EXPECT_EQ(e.State().phase, "idle");
  EXPECT_FALSE(e.CatalogSummary());
  EXPECT_FALSE(e.HolderState());
  EXPECT_FALSE(e.LastRequest());
}

TEST(ProgramControl, MarksTheSocket) {
  // Effective root stands in for the capability, so a user who holds only the capability takes the
  // skip path too.
  if (::geteuid() != 0) KELBO_SKIP_WITHOUT("SO_MARK needs CAP_NET_ADMIN");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Network::Control(fd));
  int mark = 0;
  socklen_t len = sizeof mark;
  // The mark is read back from the kernel, so the test does not rest on Control's own report of
  // success.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 30320);
  ::close(fd);
}

}  // namespace
}  // namespace kelbo::svc
