#include <gtest/gtest.h>

#include "kelbo/app/di/setup_service_locator.h"
#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/services/push_service.h"
#include "kelbo/core/services/speech_service.h"
#include "kelbo/core/services/testing/dbus_mock.h"
#include "kelbo/data/services/auto_connect_service.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

class RegistrationTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    // NetworkManager is looked for on the system bus: point it at the private one, so that the
    // host's own bus is never asked.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", testing::privateSessionBus().c_str(), 1);
    LogDirFixture::SetUp();
    getIt.reset();
  }
  void TearDown() override {
    getIt.reset();
    toolkit::drainLoop();
    LogDirFixture::TearDown();
  }
};

TEST_F(RegistrationTest, ServicesAreLazySingletonsWiredTogether) {
  toolkit::testing::await(setupServiceLocator(root() / "data"));
  EXPECT_FALSE(getIt.isBuilt<KillSwitchService>());
  auto killSwitch = getIt.get<KillSwitchService>();
  EXPECT_EQ(killSwitch, getIt.get<KillSwitchService>());
  // The kill switch's watcher brought up what it watches through.
  for (bool built : {getIt.isBuilt<ConnectivityService>(), getIt.isBuilt<NotificationService>(),
                     getIt.isBuilt<KillSwitchPlatform>(), getIt.isBuilt<VpnRepository>()}) {
    EXPECT_TRUE(built);
  }
  // Auto-connect is asked for its armed flag only when a drop is handled.
  EXPECT_FALSE(getIt.isBuilt<AutoConnectService>());
  EXPECT_EQ(getIt.get<AutoConnectService>(), getIt.get<AutoConnectService>());
  EXPECT_EQ(getIt.get<PushService>(), getIt.get<PushService>());
  EXPECT_TRUE(getIt.isBuilt<ApnsPlatform>());
  EXPECT_EQ(getIt.get<SpeechService>(), getIt.get<SpeechService>());
  const auto targets = getIt.get<ConnectivityService>()->targets();
  EXPECT_FALSE(targets.webHost.empty());
  EXPECT_FALSE(targets.resolverAddress.empty());
  EXPECT_EQ(targets.port, 443);
}

}  // namespace
}  // namespace kelbo::app
