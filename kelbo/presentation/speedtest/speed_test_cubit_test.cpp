// The speed test holder on the fake clock, with a scripted location source and measuring
// service whose every step the test completes by hand; a cancelled step fails as a cancelled
// request would.
#include "kelbo/presentation/speedtest/speed_test_cubit.h"

#include <gtest/gtest.h>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using P = SpeedTestPhase;
using toolkit::testing::await;

// One pending step: completed by the test, failed as cancelled when its token is.
template <class T>
struct Step {
  toolkit::Completer<T> done;
  toolkit::CancelRegistration onCancel;
  SpeedTestService::Progress progress;
  // Counts the arms, which lets a test prove that a second run really reached the step.
  int calls = 0;

  // Every call starts a fresh outcome, so one step can serve several runs. Without a token the
  // step ends only when the test completes it.
  toolkit::Future<T> arm(const std::optional<toolkit::CancelToken>& token) {
    ++calls;
    done = toolkit::Completer<T>();
    if (token) {
      // Captures its own copy of the completer, because a later call replaces the member:
      // cancelling an old run's token then fails that run's step and not the new one.
      onCancel = token->onCancel([d = done] {
        d.completeError(toolkit::HttpException(toolkit::HttpErrorKind::cancel, "cancelled", {}));
      });
    }
    return done.future();
  }
};

class ScriptedGeo : public GeoIpDataSource {
 public:
  ScriptedGeo() : GeoIpDataSource(nullptr, "") {}
  // The lookup takes no token, so stopping a run does not end it; the holder just stops caring
  // about the answer.
  toolkit::Future<GeoInfo> fetch() override { return step.arm(std::nullopt); }
  Step<GeoInfo> step;
};

class ScriptedService : public SpeedTestService {
 public:
  ScriptedService() : SpeedTestService(nullptr, {}) {}
  toolkit::Future<LatencyResult> measureLatency(toolkit::CancelToken t) override {
    return latency.arm(t);
  }
  toolkit::Future<double> measureDownload(toolkit::CancelToken t, Progress p) override {
    // Kept after the run has ended too, so that a test can send a live value that comes too late.
    download.progress = std::move(p);
    return download.arm(t);
  }
  toolkit::Future<double> measureUpload(toolkit::CancelToken t, Progress p) override {
    upload.progress = std::move(p);
    return upload.arm(t);
  }
  Step<LatencyResult> latency;
  Step<double> download;
  Step<double> upload;
};

const GeoInfo kParis{"203.0.113.5", "France", "FR", "Paris"};

class SpeedTestCubitTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    await(core::CrashLog::init());
    // Records emitted states only: the initial idle state is not among them, and the
    // failed-location test relies on the list staying empty.
    states_ = cubit->stream().listen([this](const SpeedTestState& s) { seen.push_back(s); });
  }
  void TearDown() override {
    // The listener goes first, so nothing that closing sets off is recorded. The loop is then
    // drained, so that errors of work still pending are collected before they are checked.
    states_.cancel();
    if (!cubit->isClosed()) toolkit::unawaited(cubit->close());
    toolkit::drainLoop();
    // The message is built only when the check fails, so front is not called on an empty list.
    EXPECT_TRUE(uncaught.errors.empty()) << uncaught.errors.front();
    LogDirFixture::TearDown();
  }

  bool logHas(const std::string& text) const {
    return read(logPath()).find(text) != std::string::npos;
  }
  // Folds neighbouring states of the same phase into one: preparing, preparing with a location,
  // latency, latency with values gives preparing, latency.
  std::vector<P> phases() const {
    std::vector<P> out;
    for (const auto& s : seen) {
      if (out.empty() || out.back() != s.phase) out.push_back(s.phase);
    }
    return out;
  }
  // Starts a run with the location known and brings it to the download step.
  void runToDownload() {
    toolkit::unawaited(cubit->onInit());
    // By the time onInit returns it has already asked for the location, so the armed step can be
    // completed at once.
    geo->step.done.complete(kParis);
    // Advancing by nothing lets the waiting coroutines go on without moving the time.
    clock.advance(0s);
    toolkit::unawaited(cubit->start());
    clock.advance(10ms);
    ASSERT_EQ(cubit->state().phase, P::latency);
    // The three figures are latency, jitter and packet loss, in that order.
    service->latency.done.complete(LatencyResult{25, 7.5, 25});
    clock.advance(10ms);
    ASSERT_EQ(cubit->state().phase, P::download);
  }

  // Declared before the holder, so the fake clock is in place when the holder is built and still
  // there when it is destroyed.
  toolkit::ScopedFakeClock clock;
  toolkit::testing::UncaughtCollector uncaught;
  std::shared_ptr<ScriptedGeo> geo = std::make_shared<ScriptedGeo>();
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::shared_ptr<SpeedTestCubit> cubit = std::make_shared<SpeedTestCubit>(geo, service);
  std::vector<SpeedTestState> seen;
  toolkit::StreamSubscription states_;
};

TEST_F(SpeedTestCubitTest, AFullRunPublishesEveryStepAndLiveValue) {
  EXPECT_EQ(cubit->state().phase, P::idle);
  auto run = cubit->start();
  clock.advance(0s);
  EXPECT_EQ(cubit->state().phase, P::preparing);
  geo->step.done.complete(kParis);
  clock.advance(10ms);
  EXPECT_EQ(cubit->state().geo, kParis);
  EXPECT_EQ(cubit->state().phase, P::latency);
  service->latency.done.complete(LatencyResult{25, 7.5, 25});
  clock.advance(10ms);
  EXPECT_EQ(cubit->state().phase, P::download);
  EXPECT_EQ(cubit->state().jitter, 7.5);
  // A live value is published within the call itself, so the state can be read right after it
  // without advancing the clock.
  service->download.progress(4.0);
  service->download.progress(6.0);
  EXPECT_EQ(cubit->state().download, 6.0);
  service->download.done.complete(12.5);
  clock.advance(10ms);
  EXPECT_EQ(cubit->state().phase, P::upload);
  service->upload.progress(1.5);
  EXPECT_EQ(cubit->state().upload, 1.5);
  service->upload.done.complete(3.0);
  clock.advance(10ms);
  ASSERT_TRUE(run.isDone());
  toolkit::drainLoop();
  const SpeedTestState& end = cubit->state();
  EXPECT_EQ(end.phase, P::complete);
  EXPECT_EQ(end.download, 12.5);
  EXPECT_EQ(end.upload, 3.0);
  EXPECT_EQ(end.latency, 25);
  EXPECT_EQ(end.packetLoss, 25);
  EXPECT_EQ(phases(),
            (std::vector<P>{P::preparing, P::latency, P::download, P::upload, P::complete}));
  EXPECT_TRUE(logHas("T4R-103: speed test finished in "));
  // Live values are states of their own.
  int downloads = 0;
  // The download phase yields four states here: entering it, the live 4 and 6, and the final 12.5.
  // The check asks for three at least.
  for (const auto& s : seen) downloads += s.phase == P::download ? 1 : 0;
  EXPECT_GE(downloads, 3);
}

TEST_F(SpeedTestCubitTest, StopWhileRunningClearsEverythingButTheLocation) {
  runToDownload();
  service->download.progress(9.0);
  cubit->toggle();
  clock.advance(10ms);
  const SpeedTestState& s = cubit->state();
  EXPECT_EQ(s.phase, P::idle);
  EXPECT_EQ(s.geo, kParis);
  EXPECT_FALSE(s.download || s.latency || s.jitter || s.packetLoss || s.upload);
  EXPECT_TRUE(logHas("T4R-103: speed test cancelled by the user in download"));
  // The stop makes the pending download fail as cancelled, and the holder ends such a run without
  // a failure line.
  EXPECT_FALSE(logHas("speed test failed after "));
  // A late live value of the stopped run changes nothing.
  service->download.progress(50.0);
  clock.advance(10ms);
  EXPECT_EQ(cubit->state().phase, P::idle);
  EXPECT_FALSE(cubit->state().download);
  // The button starts a new run.
  cubit->toggle();
  // The location survived the stop, so the new run passes straight to latency, which is thereby
  // armed a second time.
  clock.advance(10ms);
  EXPECT_EQ(cubit->state().phase, P::latency);
  EXPECT_EQ(service->latency.calls, 2);
}

TEST_F(SpeedTestCubitTest, TheRunCapEndsInErrorKeepingTheValues) {
  runToDownload();
  // The run is already 20 ms old here, so its cap falls 44.98 s into this advance. The log still
  // reads 45000ms, since the time is taken when the cap fires and not at the end of the advance.
  clock.advance(SpeedTestCubit::kRunCap);
  const SpeedTestState& s = cubit->state();
  EXPECT_EQ(s.phase, P::error);
  EXPECT_EQ(s.latency, 25);
  EXPECT_TRUE(logHas("T4R-103: speed test gave up after 45000ms (cap 45s, phase=download)"))
      << read(logPath());
  EXPECT_FALSE(logHas("speed test failed after "));
  // The abandoned request ended as cancelled and nothing follows.
  const auto count = seen.size();
  // Goes well past another cap, so a timer or step left over from the run would show up as an
  // extra state.
  clock.advance(60s);
  EXPECT_EQ(seen.size(), count);
}

// Covers the holder's three ways of handling a real failure: a timeout, a request error and
// anything else.
TEST_F(SpeedTestCubitTest, FailuresEndInErrorWithTheirLogLine) {
  struct Case {
    const char* name;
    std::function<void(ScriptedService&)> fail;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"stalled download",
       [](ScriptedService& s) {
         // A timeout thrown by the step itself shares the branch of the run's cap, so it logs the
         // same line long before 45 s have passed.
         s.download.done.completeError(toolkit::TimeoutException(5s, "stalled"));
       },
       "T4R-103: speed test gave up after "},
      {"failed request",
       [](ScriptedService& s) {
         s.download.done.completeError(
             toolkit::HttpException(toolkit::HttpErrorKind::badResponse, "status 500", {}));
       },
       "ms in download: HttpException [badResponse]: status 500"},
      {"other error",
       [](ScriptedService& s) { s.download.done.completeError(std::runtime_error("boom")); },
       "ms in download: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runToDownload();
    c.fail(*service);
    clock.advance(10ms);
    EXPECT_EQ(cubit->state().phase, P::error);
    EXPECT_EQ(cubit->state().latency, 25) << "values measured before stay";
    EXPECT_TRUE(logHas(c.line)) << read(logPath());
    // A new holder starts the next round idle and without a location, while the scripted steps are
    // simply armed again. The recorded states follow only the first holder, so this test does not
    // look at them.
    cubit = std::make_shared<SpeedTestCubit>(geo, service);
  }
}

TEST_F(SpeedTestCubitTest, EveryProbeFailingFailsTheRun) {
  toolkit::unawaited(cubit->start());
  geo->step.done.complete(kParis);
  clock.advance(10ms);
  service->latency.done.completeError(LatencyProbesFailed());
  clock.advance(10ms);
  EXPECT_EQ(cubit->state().phase, P::error);
  // The line names latency although the state already says error, because the phase is read before
  // the error is published.
  EXPECT_TRUE(logHas("ms in latency: all latency probes failed"));
}

TEST_F(SpeedTestCubitTest, ASlowLocationIsSkippedAfterFiveSeconds) {
  toolkit::unawaited(cubit->start());
  // One second short of the cap the run still waits; the next second reaches it and measuring
  // begins without a location.
  clock.advance(4s);
  EXPECT_EQ(cubit->state().phase, P::preparing);
  clock.advance(1s);
  EXPECT_EQ(cubit->state().phase, P::latency);
  EXPECT_FALSE(cubit->state().geo);
  EXPECT_TRUE(logHas("T4R-103: geo lookup skipped (")) << read(logPath());
  EXPECT_TRUE(logHas(") — measuring without it"));
  // An answer after the cap is not waited for.
  geo->step.done.complete(kParis);
  // The late answer ends as an unused value inside the lookup, so the state stays without a
  // location.
  clock.advance(10ms);
  EXPECT_FALSE(cubit->state().geo);
}

TEST_F(SpeedTestCubitTest, AFailedLocationAtOpeningOnlyLogs) {
  auto init = cubit->onInit();
  geo->step.done.completeError(std::runtime_error("no route"));
  clock.advance(10ms);
  // The future completes normally although the lookup failed: the error is logged, not passed on.
  ASSERT_TRUE(init.isDone());
  EXPECT_TRUE(logHas("geo fetch failed: no route"));
  EXPECT_EQ(cubit->state().phase, P::idle);
  EXPECT_TRUE(seen.empty());
}

TEST_F(SpeedTestCubitTest, LeavingDuringARunEmitsNothingMore) {
  runToDownload();
  service->download.progress(3.0);
  clock.advance(10ms);
  const auto count = seen.size();
  toolkit::unawaited(cubit->close());
  service->download.progress(7.0);
  // Long enough for the run's cap to pass as well, so neither the late value nor the deadline may
  // add a state.
  clock.advance(60s);
  EXPECT_EQ(seen.size(), count);
  // Closing cancels the same token as the stop button, but it is not logged as the user's stop.
  EXPECT_FALSE(logHas("T4R-103: speed test cancelled by the user in "));
  EXPECT_FALSE(logHas("speed test failed after "));
}

}  // namespace
}  // namespace kelbo::app
