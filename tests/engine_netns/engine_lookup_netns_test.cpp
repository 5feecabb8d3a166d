// The engine's own API client and dialler against a resolver that never answers: a namespace
// whose /etc/resolv.conf (in a mount namespace of the test's own) names a UDP socket that reads
// nothing. A call keeps its deadline, and the catalog's raw address is tried after the first
// dial's own limit, not after the resolver's retries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "kelbo-engine/base/random.h"
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/identity/identity.h"
#include "testbed/api/api_double.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"
#include "tests/prerequisite.h"

namespace kelbo::core {
namespace {

namespace nt = netns_testing;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kSilentResolver = "192.0.2.53";
constexpr const char* kApiName = "api.kelbo.test";

class SilentResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto ns = nt::Netns::Create("dnsq");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    ASSERT_TRUE(ns_.Ip({"addr", "add", std::string(kSilentResolver) + "/32", "dev", "lo"}));
    {
      nt::ScopedNetns in(ns_);
      ASSERT_TRUE(in.ok());
      // Bound and never read: every query waits for the resolver's own time-out.
      silent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      ::inet_pton(AF_INET, kSilentResolver, &sa.sin_addr);
      ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      auto d =
          testbed::ApiDouble::Start({.network_id = "net-lookup", .extra_cert_names = {kApiName}});
      ASSERT_TRUE(d) << d.error().message();
      dbl_ = std::move(*d);
    }
    root_ = std::filesystem::temp_directory_path() / ("kelbo-lookup-" + base::RandomHex(6));
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "resolv.conf") << "nameserver " << kSilentResolver << "\n";
    std::ofstream(root_ / "hosts") << "127.0.0.1 localhost\n";
    std::ofstream(root_ / "nsswitch.conf") << "hosts: files dns\n";
    for (const char* f : {"resolv.conf", "hosts", "nsswitch.conf"}) {
      mounts_.binds[std::string("/etc/") + f] = (root_ / f).string();
    }
  }
  void TearDown() override {
    dbl_.reset();
    if (silent_ >= 0) ::close(silent_);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string NamedBase() const {
    return "https://" + std::string(kApiName) + ":" + std::to_string(dbl_->Port());
  }

  // An engine on a fresh state directory, calling the service at `api_base`; its log lines are
  // written to standard error, where a failing run shows them.
  std::shared_ptr<Engine> NewEngine(const std::string& api_base, const std::string& tag) {
    Config c;
    c.StateDir = root_ / tag;
    c.NetworkID = dbl_->NetworkId();
    c.APIBase = api_base;
    c.TrustRoots = dbl_->TrustRootsBase64();
    c.Platform = "linux";
    c.AppVersion = "1.0.0";
    c.OSVersion = "linux/test";
    c.Build = "netns";
    c.TenantKey = dbl_->TenantPrivateKey();
    c.Secrets = std::make_shared<identity::FileStore>(c.StateDir / "identity.bin");
    c.Log = logx::Logger([this](logx::Level, const std::string& t) {
      std::fprintf(stderr, "engine: %s\n", t.c_str());
      log_ += t + "\n";
    });
    c.Parts.ExtraCAPem = dbl_->CaPem();
    auto e = Engine::New(std::move(c));
    return e ? *e : nullptr;
  }

  nt::Netns ns_;
  int silent_ = -1;
  std::unique_ptr<testbed::ApiDouble> dbl_;
  std::filesystem::path root_;
  nt::MountPlan mounts_;
  std::string log_;  // of the forked child's engine, seen there only
};

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The catalog names the API by a name that nobody answers for, beside its raw address: a
// forced refresh falls back to the address once the first dial's 2 s are up, well inside its
// 4 s deadline.
TEST_F(SilentResolver, CatalogAddressIsTriedWhenTheFirstDialsLimitIsUp) {
  testbed::CatalogSpec spec;
  spec.version = 3;
  spec.base_urls = std::vector<std::string>{NamedBase()};
  spec.addresses = std::vector<std::string>{dbl_->Address()};
  ASSERT_TRUE(dbl_->SetCatalog(spec));
  auto code = nt::RunForked(&ns_, mounts_, [&] {
    auto e = NewEngine(dbl_->BaseUrl(), "fallback");
    if (!e) return 10;
    // By the literal address of the kit: no lookup, and the catalog is cached.
    if (!e->RefreshCatalog(base::Context::Background().WithTimeout(20s), true)) return 11;
    log_.clear();
    const auto t0 = Steady::now();
    auto r = e->RefreshCatalog(base::Context::Background().WithTimeout(4s), true);
    const double took = Seconds(Steady::now() - t0);
    std::fprintf(stderr, "refresh by name took %.2fs: %s\n", took,
                 r ? "ok" : r.error().message().c_str());
    // A failed refresh would also answer with the cached catalog: the log tells them apart.
    const std::string fell_back = "hub: T4R-174: API by name failed (dial tcp " +
                                  std::string(kApiName) + ":" + std::to_string(dbl_->Port()) +
                                  ": context deadline exceeded) → connected by catalog address " +
                                  dbl_->Address();
    if (!r || log_.find(fell_back) == std::string::npos) return 13;
    if (log_.find("catalog refresh failed") != std::string::npos) return 14;
    return took >= 1.8 && took < 3.0 ? 0 : 15;
  });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(dbl_->RequestCount(testbed::Endpoint::kBootstrap), 2u);
}

// Nothing but the name is known: the call fails at its own deadline, not after the resolver's
// retries.
TEST_F(SilentResolver, CallByNameEndsAtItsDeadline) {
  auto code = nt::RunForked(&ns_, mounts_, [&] {
    auto e = NewEngine(NamedBase(), "deadline");
    if (!e) return 10;
    const auto t0 = Steady::now();
    auto r = e->RefreshCatalog(base::Context::Background().WithTimeout(4s), false);
    const double took = Seconds(Steady::now() - t0);
    std::fprintf(stderr, "refresh by name took %.2fs: %s\n", took,
                 r ? "ok" : r.error().message().c_str());
    if (r) return 11;
    return took >= 3.9 && took < 4.6 ? 0 : 12;
  });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace kelbo::core
