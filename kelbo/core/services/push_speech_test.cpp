/*
 * Checks PushService and SpeechService through their answers, callbacks, stored preferences and
 * log lines. The push tests pair an in-memory preference store with a real NotificationService on
 * a bus without a notification server. The speech tests first use the platform's recogniser, which
 * fails to initialise, then a scripted one that keeps the callbacks it is handed so that the test
 * can fire them by hand. Both suites share one fixture under two aliases.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/core/services/push_service.h"
#include "kelbo/core/services/speech_service.h"
#include "kelbo/core/services/testing/dbus_mock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using toolkit::Future;
using toolkit::testing::await;

class ShellServiceTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    // No notification server on this bus: the permission answer must not depend on one.
    testing::privateSessionBus();
    LogDirFixture::SetUp();
    await(core::CrashLog::init());
  }
  void TearDown() override {
    toolkit::drainLoop();
    LogDirFixture::TearDown();
  }
  std::string log() const { return read(logPath()); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  int logCount(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }
};

using PushTest = ShellServiceTest;

TEST_F(PushTest, PermissionPromptIsRecordedBeforeTheQuestion) {
  auto store = PreferenceStore::InMemory("test");
  auto notifications = std::make_shared<NotificationService>();
  PushService push(std::make_shared<PreferencesDataSource>(store), notifications);
  // Starts empty, so that "no event yet" can be told from an event that saw the flag unset.
  std::optional<bool> askedWhenGranted;
  // Samples the stored flag at the moment the grant is announced. This is what tests the order:
  // with the flag written after the question, the listener could still find it unset.
  auto sub = notifications->onPermissionGranted().listen(
      [&](bool) { askedWhenGranted = store->getBool("notifications_asked"); });
  EXPECT_TRUE(await(push.requestPermission()));
  EXPECT_EQ(store->getBool("notifications_asked"), true);
  // The event may be delivered after requestPermission() has completed, so the loop runs until the
  // listener has been called.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return askedWhenGranted.has_value(); },
                                    std::chrono::seconds(2)));
  EXPECT_EQ(askedWhenGranted, true);
  EXPECT_TRUE(logHas("Push: permission prompt → granted=true"));
}

TEST_F(PushTest, InitLogsOnceAndDeclineIsRecorded) {
  auto store = PreferenceStore::InMemory("test");
  PushService push(std::make_shared<PreferencesDataSource>(store),
                   std::make_shared<NotificationService>());
  await(push.init());
  // The second call must add nothing to the log, which the count of 1 below confirms.
  await(push.init());
  await(push.ensureToken());
  EXPECT_FALSE(push.token());
  EXPECT_EQ(logCount("Push: skipped — no linux implementation (email campaigns still reach this "
                     "platform)"),
            1);
  await(push.declinePermissionPrompt());
  EXPECT_EQ(store->getBool("notifications_asked"), true);
  EXPECT_TRUE(logHas("Push: permission ask declined before the OS prompt"));
}

using SpeechTest = ShellServiceTest;

TEST_F(SpeechTest, NoRecogniserOnThisPlatform) {
  // Built with the default recogniser, whose initialize() throws. start() has to turn that into a
  // log line and a false answer, not let it escape.
  SpeechService speech;
  std::vector<std::string> errors;
  EXPECT_FALSE(await(speech.start([&](std::string e) { errors.push_back(e); }, [](bool) {},
                                  [](std::string) {})));
  EXPECT_TRUE(logHas("speech start failed: no speech recognition backend on linux"));
  // A failed initialisation is tried again at the next start.
  EXPECT_FALSE(await(speech.start([](std::string) {}, [](bool) {}, [](std::string) {})));
  // Two starts give two failure lines, which shows that the first failure was not remembered as
  // done.
  EXPECT_EQ(logCount("speech start failed: "), 2);
  // Stopping must also complete when nothing ever started.
  await(speech.stop());
}

// A recogniser that works, to show what reaches the callbacks.
class ScriptedRecognizer : public SpeechRecognizer {
 public:
  Future<bool> initialize(std::function<void(std::string)> onStatus,
                          std::function<void(std::string)> onError) override {
    ++initializations;
    // These callbacks point back into the SpeechService that passed them, so the test may call
    // them only while that service is alive.
    status = std::move(onStatus);
    error = std::move(onError);
    co_return initializeAnswer;
  }
  Future<void> listen(std::function<void(std::string)> onResult, ListenOptions o) override {
    result = std::move(onResult);
    options = o;
    co_return;
  }
  Future<void> stop() override {
    ++stops;
    co_return;
  }

  // False makes initialize() report that recognition is unavailable without throwing, a different
  // path through start() from the platform recogniser's.
  bool initializeAnswer = true;
  int initializations = 0;
  int stops = 0;
  ListenOptions options{};
  std::function<void(std::string)> status;
  std::function<void(std::string)> error;
  std::function<void(std::string)> result;
};

TEST_F(SpeechTest, RecogniserReportsReachTheLastStartsCallbacks) {
  auto recognizer = std::make_shared<ScriptedRecognizer>();
  recognizer->initializeAnswer = false;
  SpeechService speech(recognizer);
  EXPECT_FALSE(await(speech.start([](std::string) {}, [](bool) {}, [](std::string) {})));
  recognizer->initializeAnswer = true;

  std::vector<bool> listening;
  std::vector<std::string> words;
  std::vector<std::string> errors;
  EXPECT_TRUE(await(speech.start([&](std::string e) { errors.push_back(e); },
                                 [&](bool l) { listening.push_back(l); },
                                 [&](std::string w) { words.push_back(w); })));
  // One refused attempt and one that succeeded.
  EXPECT_EQ(recognizer->initializations, 2);
  EXPECT_EQ(recognizer->options.listenFor, std::chrono::seconds(30));
  EXPECT_EQ(recognizer->options.pauseFor, std::chrono::seconds(1));
  EXPECT_TRUE(recognizer->options.confirmation);
  // "listening" becomes true and "done" becomes false, giving {true, false} below.
  recognizer->status("listening");
  recognizer->status("done");
  recognizer->result("germany");
  recognizer->error("error_no_match");
  EXPECT_EQ(listening, (std::vector<bool>{true, false}));
  EXPECT_EQ(words, (std::vector<std::string>{"germany"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"error_no_match"}));
  EXPECT_TRUE(logHas("speech error: error_no_match"));

  // Initialised once it succeeded; a new start takes over the callbacks.
  std::vector<std::string> later;
  EXPECT_TRUE(await(speech.start([](std::string) {}, [](bool) {},
                                 [&](std::string w) { later.push_back(w); })));
  EXPECT_EQ(recognizer->initializations, 2);
  // The result goes to the second start's callback alone: `later` gets "france", while `words`
  // keeps its single "germany".
  recognizer->result("france");
  EXPECT_EQ(later, (std::vector<std::string>{"france"}));
  EXPECT_EQ(words.size(), 1u);
  await(speech.stop());
  EXPECT_EQ(recognizer->stops, 1);
}

}  // namespace
}  // namespace kelbo::app
