// The application's services on the testbed's internet, asked from the client namespace as the
// application asks them: over TLS that the testbed's CA vouches for, and the public-IP lookup
// naming the address the request came from.
#include <gtest/gtest.h>

#include <string>

#include "kelbo-engine/base/exec.h"
#include "testbed/app_services/app_services.h"
#include "testbed/service/testbed.h"
#include "tests/prerequisite.h"

namespace kelbo::testbed {
namespace {

class AppServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_testing::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    TestbedOptions o;
    auto config = LoadTestbedConfig(DefaultConfigPath());
    ASSERT_TRUE(config) << config.error().what();
    o.config = *config;
    o.nodes = {{"de-1", "DE", "Berlin", "192.0.2.11"}};
    o.pairs = {};
    auto t = Testbed::Start(o);
    ASSERT_TRUE(t) << t.error().what();
    testbed_ = std::move(*t);
    AppServicesOptions so;
    so.cert_path = testbed_->ServerCertPath();
    so.key_path = testbed_->ServerKeyPath();
    so.places["192.0.2.11"] = {"Germany", "DE", "Berlin"};
    auto s = AppServices::Start(&testbed_->InternetNs(), so);
    ASSERT_TRUE(s) << s.error().what();
    services_ = std::move(*s);
  }

  // curl in the client namespace, trusting the testbed's CA only; the body, or "" on failure.
  std::string Fetch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-sS",      "--fail",          "--max-time",
                                     "10",   "--cacert", testbed_->CaPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testbed_->ClientNs().Exec(argv);
    return r ? *r : "";
  }

  std::unique_ptr<Testbed> testbed_;
  std::unique_ptr<AppServices> services_;
};

TEST_F(AppServicesTest, EveryServiceAnswersFromTheClientOverTrustedTls) {
  // An anonymous sign-up through the forwarder reaches the identity double's account book.
  std::string signup = Fetch(
      {"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"returnSecureToken":true})",
       std::string("https://") + kIdentityAddress + "/v1/accounts:signUp?key=testbed-web-key"});
  EXPECT_NE(signup.find("idToken"), std::string::npos) << signup;
  EXPECT_GE(services_->Requests("identity"), 1);

  std::string geo = Fetch({std::string("http://") + kGeoIpAddress + "/json/"});
  EXPECT_NE(geo.find(R"("query":"198.51.100.2")"), std::string::npos) << geo;
  EXPECT_NE(geo.find(R"("status":"success")"), std::string::npos) << geo;
  ASSERT_EQ(services_->GeoAskers().size(), 1u);

  std::string range =
      Fetch({"-H", "Range: bytes=0-9", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
             std::string("https://") + kSpeedTestAddress + "/100MB.bin"});
  EXPECT_EQ(range, "206 10");
  std::string up = Fetch({"-X", "POST", "--data-binary", "0123456789", "-o", "/dev/null", "-w",
                          "%{http_code}", std::string("https://") + kSpeedTestAddress + "/__up"});
  EXPECT_EQ(up, "200");

  std::string manifest = Fetch({std::string("https://") + kWebsiteAddress + "/linux/update.json"});
  EXPECT_NE(manifest.find("latestBuild"), std::string::npos) << manifest;
}

TEST_F(AppServicesTest, AClientWithoutTheTestCaIsRefused) {
  // The system's authorities alone do not vouch for the testbed: nothing outside it trusts it.
  // The refusal must be the certificate's (curl's exit 60), not a service that is down, a name
  // that does not resolve or a time-out; the same page with the testbed's CA comes through.
  const std::string url = std::string("https://") + kWebsiteAddress + "/";
  auto r = testbed_->ClientNs().Exec({"curl", "-sS", "--fail", "--max-time", "10", url});
  ASSERT_FALSE(r) << *r;
  const auto* failed = r.error().As<base::CommandFailed>();
  ASSERT_NE(failed, nullptr) << r.error().message();
  EXPECT_EQ(failed->exit_status, 60) << failed->output;
  EXPECT_NE(failed->output.find("SSL certificate problem"), std::string::npos) << failed->output;
  EXPECT_NE(Fetch({"-o", "/dev/null", "-w", "%{http_code}", url}), "");
}

}  // namespace
}  // namespace kelbo::testbed
