/*
 * Runs the speed test as a chain of coroutines over one state. The start call opens a run with a
 * fresh cancel token, awaits the measuring steps under a time cap, and turns their outcome into a
 * final phase and a log line. After each wait a step asks whether its token and the holder are
 * still live before it publishes, so work left over from a stopped run cannot touch a newer one.
 * The location is optional: it is looked up on opening or at the start of a run, kept between
 * runs, and its failure never fails a run.
 */
#include "kelbo/presentation/speedtest/speed_test_cubit.h"

#include <fmt/format.h>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/http_types.h"

namespace kelbo::app {

namespace {

void log(const std::string& line) { core::CrashLog::write(line); }

// A location lookup that never fails: its outcome as a value, so that a lookup still running
// after its cap ends unnoticed.
struct GeoAttempt {
  std::optional<GeoInfo> info;
  std::exception_ptr error;
};
// Takes the source by value, so the coroutine's frame keeps it alive while the lookup runs, even
// after the caller has stopped waiting.
toolkit::Future<GeoAttempt> attemptGeo(std::shared_ptr<GeoIpDataSource> source) {
  GeoAttempt attempt;
  try {
    attempt.info = co_await source->fetch();
  } catch (...) {
    attempt.error = std::current_exception();
  }
  co_return attempt;
}

}  // namespace

std::string_view name(SpeedTestPhase phase) {
  switch (phase) {
    case SpeedTestPhase::idle:
      return "idle";
    case SpeedTestPhase::preparing:
      return "preparing";
    case SpeedTestPhase::download:
      return "download";
    case SpeedTestPhase::upload:
      return "upload";
    case SpeedTestPhase::latency:
      return "latency";
    case SpeedTestPhase::complete:
      return "complete";
    case SpeedTestPhase::error:
      return "error";
  }
  return "unknown";
}

// Idle, complete and error are the resting phases. The button, start and cancel all decide by
// this, so a new phase has to be sorted here as well.
bool isRunning(SpeedTestPhase phase) {
  return phase == SpeedTestPhase::preparing || phase == SpeedTestPhase::latency ||
         phase == SpeedTestPhase::download || phase == SpeedTestPhase::upload;
}

SpeedTestState SpeedTestState::copyWith(Changes c) const {
  SpeedTestState s = *this;
  if (c.phase) s.phase = *c.phase;
  if (c.geo) s.geo = std::move(c.geo);
  if (c.download) s.download = c.download;
  if (c.upload) s.upload = c.upload;
  if (c.latency) s.latency = c.latency;
  if (c.jitter) s.jitter = c.jitter;
  if (c.packetLoss) s.packetLoss = c.packetLoss;
  return s;
}

SpeedTestCubit::SpeedTestCubit(std::shared_ptr<GeoIpDataSource> geo,
                               std::shared_ptr<SpeedTestService> service)
    : Cubit(SpeedTestState{}), geo_(std::move(geo)), service_(std::move(service)) {}

toolkit::Future<void> SpeedTestCubit::onInit() {
  // Keeps the holder alive until the coroutine ends, since the members are used again after the
  // wait.
  auto self = this->self<SpeedTestCubit>();
  if (state().geo) co_return;
  const GeoAttempt attempt = co_await attemptGeo(geo_);
  if (attempt.error) {
    log("geo fetch failed: " + toolkit::describeError(attempt.error));
    co_return;
  }
  if (isClosed()) co_return;
  // Copies the state as it is after the wait, so a run begun during the lookup keeps its phase and
  // values.
  emit(state().copyWith({.geo = attempt.info}));
}

void SpeedTestCubit::toggle() {
  if (isRunning(state().phase)) {
    cancel();
  } else {
    toolkit::unawaited(start());
  }
}

toolkit::Future<void> SpeedTestCubit::start() {
  auto self = this->self<SpeedTestCubit>();
  if (isClosed() || isRunning(state().phase)) co_return;
  // Each run has its own token. The member lets cancel and close reach the latest run, while the
  // local copy stays with this one even after another has begun.
  const toolkit::CancelToken token;
  token_ = token;
  // From this emit on the phase counts as running, so a second tap stops the run instead of
  // starting another.
  emit(SpeedTestState::cleared(SpeedTestPhase::preparing, state().geo));
  const toolkit::Stopwatch watch;
  const toolkit::Future<void> work = measure(token);
  std::exception_ptr failure;
  try {
    co_await toolkit::withTimeout(work, kRunCap);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::int64_t ms = watch.elapsedMilliseconds();
  // Read before the handlers below emit, because the error phase would replace the one the log
  // line has to name.
  const std::string phase(name(state().phase));

  if (!failure) {
    // The measuring steps return normally when they find their run stopped, so the lack of a
    // failure alone does not mean a finished test.
    if (token.isCancelled()) co_return;
    log(fmt::format("T4R-103: speed test finished in {}ms", ms));
    trackEvent("SpeedTest_Run");
    if (!isClosed()) emit(state().copyWith({.phase = SpeedTestPhase::complete}));
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const toolkit::TimeoutException&) {
    // The run's cap, or a download that stalled before it had anything to report. A run
    // already stopped (by the user, or by closing) has no say any more.
    // The abandoned work ends as cancelled once its token is; nobody waits for it any more.
    work.ignore();
    if (token.isCancelled()) co_return;
    log(fmt::format("T4R-103: speed test gave up after {}ms (cap {}s, phase={})", ms,
                    kRunCap.count(), phase));
    token.cancel("T4R-103: run deadline");
    // The token has just been cancelled, so live would refuse here; only closing is checked.
    if (!isClosed()) emit(state().copyWith({.phase = SpeedTestPhase::error}));
  } catch (const toolkit::HttpException& e) {
    // A request aborted through the token arrives as this kind, and the stop has already set the
    // state.
    if (e.kind() == toolkit::HttpErrorKind::cancel) co_return;
    log(fmt::format("speed test failed after {}ms in {}: {}", ms, phase, e.what()));
    // A failure may arrive after the user's stop, when the state is idle or belongs to a new run.
    if (live(token)) emit(state().copyWith({.phase = SpeedTestPhase::error}));
  } catch (const toolkit::CancelledException&) {
    // Stopped through its token: never an error.
  } catch (...) {
    log(fmt::format("speed test failed after {}ms in {}: {}", ms, phase,
                    toolkit::describeError(std::current_exception())));
    if (live(token)) emit(state().copyWith({.phase = SpeedTestPhase::error}));
  }
}

// The steps run strictly one after another. Any failure is left to travel up to start, which alone
// picks the final phase.
toolkit::Future<void> SpeedTestCubit::measure(toolkit::CancelToken token) {
  auto self = this->self<SpeedTestCubit>();
  if (!state().geo) {
    co_await resolveGeo(token);
    if (!live(token)) co_return;
  }
  emit(state().copyWith({.phase = SpeedTestPhase::latency}));
  const LatencyResult latency = co_await service_->measureLatency(token);
  if (!live(token)) co_return;
  // The results are published while the phase is still latency; the change of phase follows as a
  // state of its own.
  emit(state().copyWith(
      {.latency = latency.latency, .jitter = latency.jitter, .packetLoss = latency.packetLoss}));
  emit(state().copyWith({.phase = SpeedTestPhase::download}));

  const double download = co_await service_->measureDownload(token, progressInto(token, true));
  if (!live(token)) co_return;
  // The final figure replaces the last live one: after live values of 4 and 6, a result of 12.5 is
  // what stays.
  emit(state().copyWith({.download = download}));
  emit(state().copyWith({.phase = SpeedTestPhase::upload}));

  const double upload = co_await service_->measureUpload(token, progressInto(token, false));
  if (!live(token)) co_return;
  emit(state().copyWith({.upload = upload}));
}

// The callback holds the holder weakly, so a service that keeps it does not keep the holder alive,
// and it carries its run's token, so late values of a stopped run are dropped.
SpeedTestService::Progress SpeedTestCubit::progressInto(toolkit::CancelToken token, bool download) {
  std::weak_ptr<SpeedTestCubit> weak = self<SpeedTestCubit>();
  return [weak, token, download](double mbps) {
    auto self = weak.lock();
    if (!self || !self->live(token)) return;
    self->emit(download ? self->state().copyWith({.download = mbps})
                        : self->state().copyWith({.upload = mbps}));
  };
}

toolkit::Future<void> SpeedTestCubit::resolveGeo(toolkit::CancelToken token) {
  auto self = this->self<SpeedTestCubit>();
  std::exception_ptr failure;
  std::optional<GeoInfo> info;
  try {
    GeoAttempt attempt = co_await toolkit::withTimeout(attemptGeo(geo_), kGeoCap);
    // The attempt hands its error back as a value; rethrowing it here brings a failed lookup and a
    // timeout to the same log line.
    if (attempt.error) std::rethrow_exception(attempt.error);
    info = std::move(attempt.info);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log("T4R-103: geo lookup skipped (" + toolkit::describeError(failure) +
        ") — measuring without it");
    co_return;
  }
  if (!live(token)) co_return;
  emit(state().copyWith({.geo = std::move(info)}));
}

void SpeedTestCubit::cancel() {
  if (!isRunning(state().phase)) return;
  log(fmt::format("T4R-103: speed test cancelled by the user in {}", name(state().phase)));
  // Cancelled before the emit, so no step of the old run can publish over the idle state. The
  // location is kept, which spares the next run the lookup.
  if (token_) token_->cancel();
  emit(SpeedTestState::cleared(SpeedTestPhase::idle, state().geo));
}

toolkit::Future<void> SpeedTestCubit::close() {
  if (token_) token_->cancel();
  return Cubit::close();
}

}  // namespace kelbo::app
