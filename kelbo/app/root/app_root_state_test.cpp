/*
 * Drives the root state through lifecycle steps, prompt changes and back requests, and checks
 * which foreground steps run, in what order and how often. The fixture puts a tunnel service, a
 * repository and a scriptable prompt source into getIt, then brings the state to resumed. Shell
 * log lines and the marks of the fake update check go to one log, so positions in its text prove
 * the order. The foreground sequence advances in the event loop, so tests run the loop before they
 * look at its results.
 */
#include "kelbo/app/root/app_root_state.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/data/vpn/vpn_test_fixture.h"
#include "kelbo/tunnel_client/testing/loop_helpers.h"

namespace kelbo::app {
namespace {

using tunnel_client::testing::loopUntil;

// The update prompts as a test drives them; every check is recorded in the diagnostic log so
// that its place among the other steps shows.
class FakePrompts : public UpdatePrompts {
 public:
  Prompt current = Prompt::none;
  int dismissed = 0;
  std::vector<std::pair<std::string, bool>> checks;
  std::optional<toolkit::Completer<void>> hold;  // a check that does not end by itself
  toolkit::StreamController<Prompt> controller;

  Prompt prompt() const override { return current; }
  toolkit::Stream<Prompt> prompts() const override { return controller.stream(); }
  void dismiss() override {
    ++dismissed;
    set(Prompt::none);
  }
  toolkit::Future<void> check(std::string trigger, bool refreshConfig) override {
    // Written when the check is called, not when it ends, so a held check leaves its mark too.
    core::CrashLog::write("test: update check " + trigger);
    checks.emplace_back(trigger, refreshConfig);
    if (hold) return hold->future();
    return toolkit::makeReadyFuture();
  }
  // The value changes before the event goes out: the listener in AppRootState calls prompt() again
  // through promptShown and must read the new one.
  void set(Prompt p) {
    current = p;
    controller.add(p);
  }
};

class AppRoot : public testing::VpnFixture {
 protected:
  void SetUp() override {
    VpnFixture::SetUp();
    getIt.reset();
    setShellLogSinkForTesting([](std::string_view line) { core::CrashLog::write(line); });
    getIt.registerSingleton<Vpn2TunnelService>(service);
    getIt.registerSingleton<VpnRepository>(repo);
    getIt.registerSingleton<UpdatePrompts>(prompts);
    // The resync reads this phase, which is why the first test expects "connected" in its log
    // line.
    daemon.setState({{"phase", "connected"}, {"updated_at", now()}});
    daemon.on("flush", tunnel_client::testing::FakeDaemon::Action::ok(3));
    root = std::make_shared<AppRootState>(AppRootState::Platform{
        .exitApplication = [this] { ++exits; },
        .setFrameworkHandlesBack = [this](bool v) { handed.push_back(v); },
    });
    // Comes after the registrations, since initState follows the prompts only if they are
    // registered by then.
    root->initState();
    // Gives the state a lifecycle, without which back handling is not synchronised. No pause came
    // before, so no sequence starts.
    root->didChangeAppLifecycleState(AppLifecycleState::resumed);
  }
  void TearDown() override {
    root.reset();
    // Lets work still queued in the loop run while the services and the log sink are in place.
    toolkit::drainLoop();
    setShellLogSinkForTesting(nullptr);
    getIt.reset();
    VpnFixture::TearDown();
  }

  // Sends inactive, hidden, paused, then hidden, inactive, resumed. It does not run the loop, so
  // callers must wait for the sequence it starts.
  void pauseThenResume() {
    for (auto s : lifecycleSteps(AppLifecycleState::resumed, AppLifecycleState::paused)) {
      root->didChangeAppLifecycleState(s);
    }
    for (auto s : lifecycleSteps(AppLifecycleState::paused, AppLifecycleState::resumed)) {
      root->didChangeAppLifecycleState(s);
    }
  }

  std::size_t at(const std::string& text) const { return log().find(text); }

  std::shared_ptr<FakePrompts> prompts = std::make_shared<FakePrompts>();
  std::shared_ptr<AppRootState> root;
  int exits = 0;
  std::vector<bool> handed;
};

TEST_F(AppRoot, PauseThenResumeRunsTheForegroundStepsInOrder) {
  pauseThenResume();
  // The flag falls at the resume itself, not at the end of the sequence.
  EXPECT_FALSE(root->paused());
  // The flush is not awaited by the sequence, so the end of the sequence would not prove that the
  // daemon got it.
  ASSERT_TRUE(
      loopUntil([&] { return daemon.callCount("flush") == 1 && !prompts->checks.empty(); }));
  ASSERT_TRUE(loopUntil([&] { return root->lastForeground().isDone(); }));
  // isDone also holds for a sequence that failed, so the result is taken as well.
  root->lastForeground().get();
  const auto resync = at("T4R-102: foreground tunnel resync → connected");
  const auto check = at("test: update check foreground");
  // A missing line gives npos, the largest size_t; without this test an absent check mark would
  // pass the comparison below.
  ASSERT_NE(resync, std::string::npos);
  ASSERT_NE(check, std::string::npos);
  EXPECT_LT(resync, check);
  EXPECT_EQ(prompts->checks.front(), std::make_pair(std::string("foreground"), true));
  EXPECT_EQ(daemon.callCount("state"), 1);
}

// The steps go as far as hidden and detached but leave out paused, the one state that arms the
// sequence.
TEST_F(AppRoot, OnlyAResumeAfterAPauseRunsTheSequence) {
  for (auto s :
       {AppLifecycleState::inactive, AppLifecycleState::hidden, AppLifecycleState::inactive,
        AppLifecycleState::resumed, AppLifecycleState::detached, AppLifecycleState::resumed}) {
    root->didChangeAppLifecycleState(s);
  }
  toolkit::drainLoop();
  // Still the default-constructed future: no sequence was ever assigned to it.
  EXPECT_FALSE(root->lastForeground().valid());
  EXPECT_TRUE(prompts->checks.empty());
  EXPECT_EQ(daemon.callCount("state"), 0);
}

TEST_F(AppRoot, TwoQuickCyclesRunTwoSequencesSideBySide) {
  pauseThenResume();
  // Kept as a copy, because the second resume overwrites lastForeground_.
  auto first = root->lastForeground();
  pauseThenResume();
  auto second = root->lastForeground();
  ASSERT_TRUE(loopUntil([&] { return first.isDone() && second.isDone(); }));
  EXPECT_EQ(prompts->checks.size(), 2u);
  EXPECT_EQ(daemon.callCount("state"), 2);
}

TEST_F(AppRoot, ASlowUpdateCheckIsLeftRunningAfterSixSeconds) {
  prompts->hold.emplace();
  pauseThenResume();
  // The six seconds run from the call of the check, so the clock may move only after it; an
  // earlier jump would pass before the timeout was set.
  ASSERT_TRUE(loopUntil([&] { return !prompts->checks.empty(); }));
  EXPECT_FALSE(root->lastForeground().isDone());
  clock.advance(std::chrono::seconds(6));
  ASSERT_TRUE(loopUntil([&] { return root->lastForeground().isDone(); }));
  root->lastForeground().get();
  EXPECT_TRUE(logHas("AppUpdate[foreground]: check timed out — not waiting for it"));
  // Ends the check that the sequence stopped waiting for, before its completer is dropped.
  prompts->hold->complete();
  prompts->hold.reset();
}

TEST_F(AppRoot, AFailedUpdateCheckEndsTheSequenceAsAnUncaughtError) {
  class Failing : public FakePrompts {
   public:
    toolkit::Future<void> check(std::string, bool) override {
      return toolkit::Future<void>::fromError(std::make_exception_ptr(std::runtime_error("x")));
    }
  };
  // The sequence looks its services up when it runs, so it meets Failing although the state was
  // set up with the other prompts. Tunnel service and push are absent, and their steps are
  // skipped.
  getIt.reset();
  getIt.registerSingleton<VpnRepository>(repo);
  getIt.registerSingleton<UpdatePrompts>(std::make_shared<Failing>());
  pauseThenResume();
  ASSERT_TRUE(loopUntil([&] { return root->lastForeground().isDone(); }));
  EXPECT_TRUE(root->lastForeground().hasError());
  root->lastForeground().ignore();
}

TEST_F(AppRoot, BackRequestsWhileAPromptIsShown) {
  EXPECT_FALSE(root->didPopRoute());  // no prompt: the navigator pops

  prompts->set(UpdatePrompts::Prompt::optional);
  EXPECT_TRUE(root->didPopRoute());
  EXPECT_EQ(prompts->dismissed, 1);
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(logHas("AppUpdate: back pressed on the optional modal"));

  // The earlier dismissal set the prompt to none. A required one closes the application instead,
  // so exits rises to 1 and dismissed stays at 1.
  prompts->set(UpdatePrompts::Prompt::required);
  EXPECT_TRUE(root->didPopRoute());
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(prompts->dismissed, 1);
  EXPECT_TRUE(logHas("AppUpdate: back pressed on the required modal"));
}

TEST_F(AppRoot, BackHandlingFollowsTheNavigatorAndThePrompt) {
  root->onNavigationNotification(true);
  EXPECT_TRUE(root->popFlag());
  EXPECT_EQ(root->handlesBackItself(), true);
  root->onNavigationNotification(false);
  EXPECT_EQ(root->handlesBackItself(), false);

  // Drops the true and false handed over above, so that only the calls caused by the prompt are
  // counted.
  handed.clear();
  prompts->set(UpdatePrompts::Prompt::required);
  toolkit::drainLoop();
  // The navigator cannot pop here, so the true comes from the prompt alone.
  EXPECT_EQ(handed, std::vector<bool>{true});
  prompts->set(UpdatePrompts::Prompt::required);  // no change: no call
  toolkit::drainLoop();
  EXPECT_EQ(handed.size(), 1u);

  // Nothing is handed to the platform while the application is detached.
  root->didChangeAppLifecycleState(AppLifecycleState::detached);
  // The flag is stored, but the synchronisation returns early, so the count stays at 1.
  root->onNavigationNotification(true);
  EXPECT_EQ(handed.size(), 1u);
}

// The arguments are mapped, iconified and focused; an unmapped window counts as paused even with
// focus. The steps leave out the starting state and include the target, so an unchanged state
// gives none and repeated window events report nothing twice.
TEST(AppLifecycle, WindowConditionsAndSteps) {
  EXPECT_EQ(lifecycleForWindow(true, false, true), AppLifecycleState::resumed);
  EXPECT_EQ(lifecycleForWindow(true, false, false), AppLifecycleState::inactive);
  EXPECT_EQ(lifecycleForWindow(true, true, false), AppLifecycleState::paused);
  EXPECT_EQ(lifecycleForWindow(false, false, true), AppLifecycleState::paused);
  using S = AppLifecycleState;
  EXPECT_EQ(lifecycleSteps(S::resumed, S::paused),
            (std::vector<S>{S::inactive, S::hidden, S::paused}));
  EXPECT_EQ(lifecycleSteps(S::paused, S::resumed),
            (std::vector<S>{S::hidden, S::inactive, S::resumed}));
  EXPECT_EQ(lifecycleSteps(std::nullopt, S::inactive), std::vector<S>{S::inactive});
  EXPECT_TRUE(lifecycleSteps(S::hidden, S::hidden).empty());
}

TEST(DesktopTopInset, RaisedToSixteen) {
  EXPECT_EQ(desktopTopInset(0), 16);
  EXPECT_EQ(desktopTopInset(24), 24);
  // NaN equals nothing, itself included, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(desktopTopInset(std::nan(""))));
}

}  // namespace
}  // namespace kelbo::app
