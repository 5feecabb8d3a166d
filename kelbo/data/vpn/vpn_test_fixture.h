// A repository and tunnel service over a fake daemon on a real socket, with the diagnostic
// log in a private directory and the application's clock under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/data/vpn/vpn2_repository_impl.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"
#include "kelbo/tunnel_client/service_vpn_platform.h"
#include "kelbo/tunnel_client/testing/fake_daemon.h"
#include "kelbo/tunnel_client/testing/loop_helpers.h"

namespace kelbo::app::testing {

class VpnFixture : public core::testing::LogDirFixture {
 protected:
  using Json = nlohmann::json;
  using FakeDaemon = tunnel_client::testing::FakeDaemon;

  void SetUp() override {
    LogDirFixture::SetUp();
    toolkit::testing::await(core::CrashLog::init());
    uncaught = std::make_unique<toolkit::testing::UncaughtCollector>();
    previous = tunnel_client::TunnelPlatform::instance();
    installPlatform(std::make_shared<tunnel_client::ServiceVpnPlatform>(
        tunnel_client::UnixSocketTransport(daemon.path())));
    prefs = std::make_shared<PreferencesDataSource>(PreferenceStore::InMemory("test"));
    service = std::make_shared<Vpn2TunnelService>();
    repo = std::make_shared<Vpn2RepositoryImpl>(service, prefs);
    published =
        repo->observeState().listen([this](const VpnConnectionState& s) { states.push_back(s); });
  }

  void TearDown() override {
    published.cancel();
    daemon.stop();
    toolkit::drainLoop();
    repo.reset();
    service.reset();
    platform.reset();
    tunnel_client::TunnelPlatform::setInstance(previous);
    toolkit::drainLoop();
    EXPECT_EQ(uncaught->errors, std::vector<std::string>{});
    uncaught.reset();
    LogDirFixture::TearDown();
  }

  void installPlatform(std::shared_ptr<tunnel_client::TunnelPlatform> p) {
    platform = std::move(p);
    tunnel_client::TunnelPlatform::setInstance(platform);
  }

  int64_t now() {
    return std::chrono::floor<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  }
  std::string log() const { return read(logPath()); }
  bool logHas(const std::string& line) const { return log().find(line) != std::string::npos; }
  int logCount(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  // A dial that has reached the daemon: the connect is sent and the state subscription is open.
  toolkit::Future<void> startDial(const VpnServer& server) {
    const int before = daemon.callCount("connect");
    auto f = repo->connect(server);
    EXPECT_TRUE(tunnel_client::testing::loopUntil([&] {
      return daemon.callCount("connect") == before + 1 && daemon.subscriberCount() == 1;
    }));
    return f;
  }

  // Pushes a state and waits until the repository's published stream has moved on by `more`
  // events (0: just let the loop run for the notice).
  void push(const Json& state) {
    daemon.notify(state);
    daemon.flushPushes();
    toolkit::runLoopUntil([] { return false; }, std::chrono::milliseconds(30));
  }

  toolkit::ScopedFakeClock clock;
  FakeDaemon daemon;
  std::shared_ptr<tunnel_client::TunnelPlatform> previous;
  std::shared_ptr<tunnel_client::TunnelPlatform> platform;
  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<Vpn2TunnelService> service;
  std::shared_ptr<Vpn2RepositoryImpl> repo;
  std::vector<VpnConnectionState> states;
  toolkit::StreamSubscription published;
  std::unique_ptr<toolkit::testing::UncaughtCollector> uncaught;
};

}  // namespace kelbo::app::testing
