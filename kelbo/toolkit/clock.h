// Time for the application: wall time, a monotonic reading and timers, all through one
// injectable clock, so that 15 s, 120 s and 170 s rules are tested without waiting.
//
// AppClock::current() is the real clock (GLib timeouts, g_get_real_time) unless a test has
// installed a fake one with ScopedFakeClock. Timers, delay() and withTimeout() read the clock
// that is current when they start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "kelbo/toolkit/cancel.h"
#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::toolkit {

class AppClock {
 public:
  using TimerId = std::uint64_t;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~AppClock() = default;
  // Wall-clock time.
  virtual WallTime now() const = 0;
  // A monotonic reading from an arbitrary start, for measuring elapsed time.
  virtual Duration monotonic() const = 0;
  // Runs `fire` on the main loop after `delay`, and again every `delay` when `periodic`.
  virtual TimerId schedule(Duration delay, bool periodic, std::function<void()> fire) = 0;
  virtual void cancel(TimerId id) = 0;
  virtual bool isPending(TimerId id) const = 0;

  static std::shared_ptr<AppClock> current();
  // Installs `clock` as current (nullptr: the real clock) and answers the previous one.
  static std::shared_ptr<AppClock> setCurrent(std::shared_ptr<AppClock> clock);
};

// The real clock: g_get_real_time, g_get_monotonic_time and GLib timeout sources.
std::shared_ptr<AppClock> realClock();

// Time that moves only when advance() is called. Timers fire in order of their due time (then
// of creation), each with the clock set to its due time, and the main loop is drained after
// each one so that everything a timer sets off has run before the next timer fires.
class FakeAppClock : public AppClock {
 public:
  explicit FakeAppClock(WallTime start = WallTime(std::chrono::seconds(1'750'000'000)));
  ~FakeAppClock() override;

  WallTime now() const override { return wall_; }
  Duration monotonic() const override { return mono_; }
  TimerId schedule(Duration delay, bool periodic, std::function<void()> fire) override;
  void cancel(TimerId id) override;
  bool isPending(TimerId id) const override;

  void advance(Duration d);
  // Moves wall time only, as a changed system clock would.
  void jumpWall(Duration d) { wall_ += std::chrono::duration_cast<WallTime::duration>(d); }
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  struct Entry {
    TimerId id;
    Duration period;
    std::function<void()> fire;
  };
  WallTime wall_;
  Duration mono_{0};
  TimerId next_id_ = 1;
  std::uint64_t next_seq_ = 0;
  // Keyed by (due time, creation order).
  std::map<std::pair<Duration, std::uint64_t>, Entry> timers_;
};

// Installs a FakeAppClock as current for its lifetime; the previous clock comes back after.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(
      AppClock::WallTime start = AppClock::WallTime(std::chrono::seconds(1'750'000'000)));
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  FakeAppClock& clock() { return *clock_; }
  FakeAppClock* operator->() { return clock_.get(); }
  void advance(Duration d) { clock_->advance(d); }

 private:
  std::shared_ptr<FakeAppClock> clock_;
  std::shared_ptr<AppClock> previous_;
};

// A one-shot or periodic timer. Destroying it cancels it.
class Timer {
 public:
  Timer() = default;
  static Timer oneShot(Duration d, std::function<void()> fire);
  static Timer periodic(Duration period, std::function<void()> fire);
  Timer(Timer&& o) noexcept : clock_(std::move(o.clock_)), id_(std::exchange(o.id_, 0)) {}
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel();
  // True until a one-shot timer has fired or any timer was cancelled.
  bool isActive() const;

 private:
  std::weak_ptr<AppClock> clock_;
  AppClock::TimerId id_ = 0;
};

// Elapsed time on the current clock.
class Stopwatch {
 public:
  Stopwatch() : clock_(AppClock::current()), start_(clock_->monotonic()) {}
  Duration elapsed() const { return clock_->monotonic() - start_; }
  std::int64_t elapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
  }

 private:
  std::shared_ptr<AppClock> clock_;
  Duration start_;
};

// Completes after `d`; fails with CancelledException when `token` is cancelled first.
Future<void> delay(Duration d, std::optional<CancelToken> token = std::nullopt);

// Caps the wait for `work` at `cap`. On the cap it fails with TimeoutException (with
// `message` as its text when given) and leaves the work running, unless `cancelOnCap` is
// given, which is then cancelled. A failure of the work after the cap, which nobody awaits any
// more, reaches the uncaught-error handler.
template <class T>
Future<T> withTimeout(Future<T> work, Duration cap,
                      std::optional<CancelToken> cancelOnCap = std::nullopt,
                      std::optional<std::string> message = std::nullopt) {
  if (!work.valid()) return Future<T>::fromError(std::make_exception_ptr(StateError("no work")));
  struct Op {
    Completer<T> out;
    Timer timer;
    detail::FutureStateBase::ListenerId listener = 0;
  };
  auto op = std::make_shared<Op>();
  auto state = work.state();
  op->listener = state->listen([op, state] {
    if (op->out.isCompleted()) return;
    op->timer.cancel();
    state->markObserved();
    if (state->error()) {
      op->out.completeError(state->error());
    } else if constexpr (std::is_void_v<T>) {
      op->out.complete();
    } else {
      op->out.complete(state->take(state->handles() == 0));
    }
  });
  op->timer = Timer::oneShot(cap, [weak = std::weak_ptr<Op>(op), state, cap, cancelOnCap, message] {
    auto op = weak.lock();
    if (!op || op->out.isCompleted()) return;
    state->unlisten(op->listener);
    if (cancelOnCap) {
      // Work we cancelled ends in its cancellation; that is no one's uncaught error.
      state->markObserved();
      cancelOnCap->cancel();
    }
    op->out.completeError(message ? TimeoutException(cap, *message) : TimeoutException(cap));
  });
  return op->out.future();
}

}  // namespace kelbo::toolkit
