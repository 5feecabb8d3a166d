// The public-IP holder with the real data source against a loopback stand-in of the service.
#include "kelbo/presentation/geoip/geo_ip_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/data/network_tools/tools_server.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using toolkit::testing::await;

// Records the states the holder emits in `seen`, next to a log directory in which the failure
// lines can be read back.
class GeoIpCubitTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    await(core::CrashLog::init());
    // Listens before any load, so even the first loading state is recorded.
    states_ = cubit->stream().listen([this](const GeoIpState& s) { seen.push_back(s); });
  }
  void TearDown() override {
    states_.cancel();
    await(cubit->close());
    // Lets go a request handler that a test left held, so that it cannot block the teardown.
    server.release();
    toolkit::drainLoop();
    LogDirFixture::TearDown();
  }
  bool logHas(const std::string& text) const {
    return read(logPath()).find(text) != std::string::npos;
  }

  testing::ToolsServer server;
  // Reads server.baseUrl(), so `server` has to stay declared before it.
  std::shared_ptr<GeoIpCubit> cubit = std::make_shared<GeoIpCubit>(
      std::make_shared<GeoIpDataSource>(std::make_shared<toolkit::HttpClient>(), server.baseUrl()));
  std::vector<GeoIpState> seen;
  toolkit::StreamSubscription states_;
};

TEST_F(GeoIpCubitTest, LoadsThenRefreshes) {
  EXPECT_EQ(cubit->state(), GeoIpState::loadingState());
  server.serveGeo(200, R"({"status":"success","query":"203.0.113.9","country":"Spain",
      "countryCode":"ES","city":"Madrid"})");
  await(cubit->load());
  // Runs pending loop work first, so that stream deliveries have reached `seen` before it is
  // counted.
  toolkit::drainLoop();
  // The loading state is delivered although it equals the initial one, hence two entries and not
  // one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], GeoIpState::loadingState());
  EXPECT_EQ(seen[1].status, GeoIpStatus::loaded);
  EXPECT_EQ(seen[1].info->cityCountry(), "Madrid, Spain");

  // The HTTP status is still 200; the "fail" in the body alone has to lead to the error state.
  server.serveGeo(200, R"({"status":"fail","message":"reserved range"})");
  await(cubit->refresh());
  toolkit::drainLoop();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], GeoIpState::loadingState());
  EXPECT_EQ(seen[3], GeoIpState::errorState());
  EXPECT_TRUE(logHas("geo ip load failed: geo lookup failed: reserved range"));
}

TEST_F(GeoIpCubitTest, HostileAnswersEndInTheErrorState) {
  // In turn: valid JSON that is not an object, a field of the wrong type, and text that does not
  // parse.
  for (const char* body : {"[1,2]", "{\"status\":\"success\",\"isp\":5}", "{not json"}) {
    SCOPED_TRACE(body);
    server.serveGeo(200, body);
    await(cubit->load());
    EXPECT_EQ(cubit->state(), GeoIpState::errorState());
  }
  EXPECT_TRUE(logHas("geo ip load failed: GeoInfo: \"isp\" is not text"));
}

TEST_F(GeoIpCubitTest, LeavingDuringTheLookupEmitsNothingMore) {
  toolkit::testing::UncaughtCollector uncaught;
  server.onGeo([this](const httplib::Request&, httplib::Response& res) {
    server.waitWhileHeld();
    res.set_content(R"({"status":"success","query":"x"})", "application/json");
  });
  server.hold();
  auto load = cubit->load();
  // Waits until the request has arrived, so that the close below falls in the middle of the lookup
  // and not before it.
  toolkit::runLoopUntil([&] { return server.requests("/json") == 1; }, 5s);
  await(cubit->close());
  server.release();
  await(load);
  toolkit::drainLoop();
  // Only the loading state from before the close; the answer released afterwards adds nothing.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], GeoIpState::loadingState());
  EXPECT_TRUE(uncaught.errors.empty());
}

}  // namespace
}  // namespace kelbo::app

#include "kelbo/app/di/setup_service_locator.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/speedtest/speed_test_cubit.h"

namespace kelbo::app {
namespace {

class ToolsRegistrationTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    // The locator is global, so registrations from an earlier test would otherwise carry over.
    getIt.reset();
  }
  void TearDown() override {
    getIt.reset();
    toolkit::drainLoop();
    LogDirFixture::TearDown();
  }
};

TEST_F(ToolsRegistrationTest, OneSourceAndServiceANewHolderPerLookup) {
  toolkit::testing::await(setupServiceLocator(root() / "data"));
  // Both pointers live until the comparison ends, so two holders cannot share a reused address.
  EXPECT_NE(getIt.get<GeoIpCubit>(), getIt.get<GeoIpCubit>());
  EXPECT_NE(getIt.get<SpeedTestCubit>(), getIt.get<SpeedTestCubit>());
  EXPECT_EQ(getIt.get<GeoIpDataSource>(), getIt.get<GeoIpDataSource>());
  EXPECT_EQ(getIt.get<SpeedTestService>(), getIt.get<SpeedTestService>());
  // The built-in endpoints: the schemes and paths are fixed, the hosts are build settings.
  EXPECT_EQ(getIt.get<GeoIpDataSource>()->baseUrl().rfind("http://", 0), 0u);
  const SpeedTestEndpoints builtIn = SpeedTestEndpoints::builtIn();
  // A search from the end limited to position 0 can match only at the start, so 0 means the text
  // is a prefix.
  EXPECT_EQ(builtIn.testFileUrl.rfind("https://", 0), 0u);
  EXPECT_TRUE(builtIn.testFileUrl.ends_with("/100MB.bin"));
  EXPECT_TRUE(builtIn.uploadUrl.ends_with("/__up"));
}

}  // namespace
}  // namespace kelbo::app
