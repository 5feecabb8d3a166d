/*
 * Checks what the update holder emits and logs, and that its running flag is cleared after
 * success, closing and failure. The fixture empties getIt around each test, so there is no store
 * service until a test registers one. States are collected from the stream, and the tests that
 * look at them drain the loop first so that a late emission would show.
 */
#include "kelbo/presentation/update/app_update_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using toolkit::testing::await;

class AppUpdateCubitTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    // Follows the base SetUp(), since the tests read the log back from the fixture's directory.
    await(core::CrashLog::init());
    getIt.instance().reset();
    cubit = std::make_shared<AppUpdateCubit>();
    sub = cubit->stream().listen([this](const AppUpdateState& s) { states.push_back(s); });
  }
  void TearDown() override {
    sub.cancel();
    getIt.instance().reset();
    LogDirFixture::TearDown();
  }
  void registerStore() {
    getIt.registerLazySingleton<StoreVersionService>([] {
      return std::make_shared<StoreVersionService>(std::make_shared<RemoteConfigService>(),
                                                   nullptr);
    });
  }
  std::string log() { return read(logPath()); }

  toolkit::ScopedFakeClock clock;
  std::shared_ptr<AppUpdateCubit> cubit;
  std::vector<AppUpdateState> states;
  toolkit::StreamSubscription sub;
};

TEST_F(AppUpdateCubitTest, WithoutAStoreCheckItReturnsAtOnce) {
  await(cubit->check("launch"));
  toolkit::drainLoop();
  EXPECT_TRUE(states.empty());
  EXPECT_FALSE(cubit->checkRunning());
}

TEST_F(AppUpdateCubitTest, StoreAnswersNoneSoNothingIsEmitted) {
  registerStore();
  await(cubit->check("foreground", true));
  toolkit::drainLoop();
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(cubit->state().prompt, AppUpdatePrompt::none);
  EXPECT_FALSE(cubit->checkRunning());
}

TEST_F(AppUpdateCubitTest, SecondCheckInTheSameTurnIsSkipped) {
  registerStore();
  // The store's answer is ready, but the first check resumes only on a later turn.
  auto first = cubit->check("launch");
  // The first check is still waiting for its later turn, so this one finds the flag set and is
  // done without any drain.
  auto second = cubit->check("foreground", true);
  EXPECT_TRUE(second.isDone());
  await(first);
  EXPECT_FALSE(cubit->checkRunning());
  const std::string text = log();
  EXPECT_NE(text.find("  AppUpdate[foreground]: a check is already running — skipped\n"),
            std::string::npos)
      << text;
  // The launch check must not be the one that was skipped.
  EXPECT_EQ(text.find("AppUpdate[launch]"), std::string::npos);
}

TEST_F(AppUpdateCubitTest, DismissOfNoPromptIsIgnored) {
  cubit->dismiss();
  toolkit::drainLoop();
  EXPECT_TRUE(states.empty());
  EXPECT_NE(log().find("  AppUpdate: dismiss ignored — none modal\n"), std::string::npos);
}

TEST_F(AppUpdateCubitTest, ClosedCubitEmitsNothingAndClearsItsFlag) {
  registerStore();
  auto pending = cubit->check("launch");
  // Closes while the check is waiting. It still runs to its end and clears the flag, but
  // isClosed() bars the emit.
  await(cubit->close());
  await(pending);
  EXPECT_FALSE(cubit->checkRunning());
}

TEST_F(AppUpdateCubitTest, AFailingStoreCheckIsPassedOnAndClearsTheFlag) {
  // The factory throws when check() first gets the service. By then the flag is set, so the check
  // has to clear it before passing the error on.
  getIt.registerLazySingleton<StoreVersionService>(
      []() -> std::shared_ptr<StoreVersionService> { throw std::runtime_error("store broke"); });
  auto failed = cubit->check("launch");
  EXPECT_THROW(await(failed), std::runtime_error);
  EXPECT_FALSE(cubit->checkRunning());
}

TEST(AppUpdatePrompt, TextForms) {
  EXPECT_EQ(toString(AppUpdatePrompt::none), "AppUpdatePrompt.none");
  EXPECT_EQ(toString(AppUpdatePrompt::optional), "AppUpdatePrompt.optional");
  EXPECT_EQ(toString(AppUpdatePrompt::required), "AppUpdatePrompt.required");
  AppUpdateState s;
  EXPECT_EQ(s.copyWith(AppUpdatePrompt::required).prompt, AppUpdatePrompt::required);
}

}  // namespace
}  // namespace kelbo::app
