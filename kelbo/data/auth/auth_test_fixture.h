// The identity client against the loopback double, with the session kept in the masked file
// (no keyring plug-in), the diagnostic log in a private directory and the application's clock
// under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "kelbo/core/logger/api_log_interceptor.h"
#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/data/auth/auth_session_store.h"
#include "kelbo/data/auth/rest_auth_service.h"
#include "kelbo/data/auth/testing/identity_double.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app::testing {

class AuthFixture : public core::testing::LogDirFixture {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    LogDirFixture::SetUp();
    toolkit::testing::await(core::CrashLog::init());
    uncaught = std::make_unique<toolkit::testing::UncaughtCollector>();
    machineId = root() / "machine-id";
    std::ofstream(machineId) << "0123456789abcdef0123456789abcdef\n";
    toolkit::BaseOptions base;
    base.connectTimeout = std::chrono::seconds(15);
    base.sendTimeout = std::chrono::seconds(20);
    base.receiveTimeout = std::chrono::seconds(20);
    http = std::make_shared<toolkit::HttpClient>(base);
    http->addInterceptor(std::make_shared<core::ApiLogInterceptor>());
    store = std::make_shared<AuthSessionStore>(nullptr, machineId);
    auth = makeService();
  }

  void TearDown() override {
    toolkit::drainLoop();
    auth.reset();
    store.reset();
    http.reset();
    toolkit::drainLoop();
    EXPECT_EQ(uncaught->errors, std::vector<std::string>{});
    uncaught.reset();
    LogDirFixture::TearDown();
  }

  // A new process's service over the same store.
  std::shared_ptr<RestAuthService> makeService() {
    return std::make_shared<RestAuthService>(http, store, identity.endpoints());
  }

  template <class T>
  T await(const toolkit::Future<T>& f) {
    return toolkit::testing::await(f);
  }

  // Runs the loop until the background save of a session has reached the file.
  void settle() { toolkit::runLoopUntil([] { return false; }, std::chrono::milliseconds(50)); }

  // Waits (real time) until `f` is waiting on the double's hanging answer.
  void untilHanging(int n) {
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return identity.hanging() >= n; },
                                      std::chrono::seconds(10)));
  }

  std::string log() const { return read(logPath()); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  int logCount(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }
  std::filesystem::path sessionFile() const { return root() / "data/kelbo/session"; }

  toolkit::ScopedFakeClock clock;
  IdentityDouble identity;
  std::filesystem::path machineId;
  std::shared_ptr<toolkit::HttpClient> http;
  std::shared_ptr<AuthSessionStore> store;
  std::shared_ptr<RestAuthService> auth;
  std::unique_ptr<toolkit::testing::UncaughtCollector> uncaught;
};

}  // namespace kelbo::app::testing
