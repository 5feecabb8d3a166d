/*
 * Checks timers, delays and capped waits, mostly on a fake clock so that minutes pass at once.
 * Tests start work, advance the clock and then look at traces, futures and the number of pending
 * timers. Where a result is passed on by a posted task, the loop has to be drained before it can
 * be read; advance() does that itself.
 */
#include "kelbo/toolkit/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelbo/toolkit/test_support.h"

namespace kelbo::toolkit {
namespace {

using testing::await;
using testing::UncaughtCollector;
using namespace std::chrono_literals;

// The timers are created out of due order, so the expected list can only come from sorting by due
// time. The clock ends at 14 + 200 = 214 s.
TEST(FakeClock, TimersFireInDueOrderWithTheClockAtTheirDueTime) {
  ScopedFakeClock clock;
  std::vector<std::string> fired;
  const auto start = clock->monotonic();
  auto t170 = Timer::oneShot(
      170s, [&] { fired.push_back("170@" + std::to_string((clock->monotonic() - start) / 1s)); });
  auto t15 = Timer::oneShot(
      15s, [&] { fired.push_back("15@" + std::to_string((clock->monotonic() - start) / 1s)); });
  auto t120 = Timer::oneShot(120s, [&] { fired.push_back("120"); });
  clock.advance(14s);
  EXPECT_TRUE(fired.empty());
  // Cancelled at 14 s, before it is due, so "120" is missing from the result.
  t120.cancel();
  clock.advance(200s);
  EXPECT_EQ(fired, (std::vector<std::string>{"15@15", "170@170"}));
  EXPECT_FALSE(t15.isActive());
  EXPECT_EQ(clock->monotonic() - start, 214s);
}

TEST(FakeClock, PeriodicTimerRepeatsUntilCancelledAndDestroyingATimerCancelsIt) {
  ScopedFakeClock clock;
  int ticks = 0;
  {
    auto poll = Timer::periodic(2s, [&] { ++ticks; });
    clock.advance(7s);
    // Ticks at 2, 4 and 6 s; the next would be at 8 s, but leaving the block destroys the timer.
    EXPECT_EQ(ticks, 3);
  }
  clock.advance(10s);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(FakeClock, ContinuationsOfAFiredTimerRunBeforeTheNextTimer) {
  ScopedFakeClock clock;
  std::vector<std::string> trace;
  // The trace is a parameter because the coroutine frame copies parameters, while captures stay in
  // the lambda object.
  auto waiter = [](std::vector<std::string>* trace) -> Future<void> {
    co_await delay(5s);
    trace->push_back("after delay");
  };
  auto f = waiter(&trace);
  auto later = Timer::oneShot(6s, [&] { trace.push_back("6s timer"); });
  // One advance covers both due times, so the order shows that the loop is drained between the 5 s
  // and 6 s timers.
  clock.advance(10s);
  EXPECT_TRUE(f.isDone());
  EXPECT_EQ(trace, (std::vector<std::string>{"after delay", "6s timer"}));
}

TEST(Delay, CancelTokenEndsTheWaitWithCancelled) {
  ScopedFakeClock clock;
  CancelToken token;
  auto f = delay(30s, token);
  clock.advance(1s);
  token.cancel("user");
  drainLoop();
  ASSERT_TRUE(f.isDone());
  try {
    f.get();
    FAIL();
  } catch (const CancelledException& e) {
    EXPECT_EQ(e.reason(), "user");
  }
  // Cancelling must also take the 30 s timer off the clock, not just fail the wait.
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(Delay, RealClockWaitsRealTime) {
  Stopwatch sw;
  await(delay(30ms));
  // Only a lower bound is checked, since the loop may wake late.
  EXPECT_GE(sw.elapsed(), 30ms);
}

TEST(WithTimeout, PassesTheResultWhenTheWorkEndsInTime) {
  ScopedFakeClock clock;
  Completer<int> work;
  auto capped = withTimeout(work.future(), 10s);
  clock.advance(9s);
  work.complete(5);
  // Completing the work merely posts the listener that passes the value on; without this drain
  // get() would throw StateError.
  drainLoop();
  EXPECT_EQ(capped.get(), 5);
  clock.advance(5s);  // the cap's timer is gone: nothing happens
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(WithTimeout, CapFailsTheWaitButLeavesTheWorkRunning) {
  ScopedFakeClock clock;
  std::vector<std::string> trace;
  auto work = [](std::vector<std::string>* trace) -> Future<void> {
    co_await delay(30s);
    trace->push_back("work finished");
  };
  auto capped = withTimeout(work(&trace), 10s);
  // A timer due exactly at the target fires, so 10 s is enough to reach the cap.
  clock.advance(10s);
  ASSERT_TRUE(capped.isDone());
  try {
    capped.get();
    FAIL();
  } catch (const TimeoutException& e) {
    EXPECT_EQ(e.after(), 10s);
    EXPECT_STREQ(e.what(), "TimeoutException after 10s: Future not completed");
  }
  clock.advance(20s);
  EXPECT_EQ(trace, std::vector<std::string>{"work finished"});
}

TEST(WithTimeout, CancelsTheWorkOnlyWhenAsked) {
  ScopedFakeClock clock;
  CancelToken token;
  // The same token drives the delay and is cancelled by the cap. The wait still ends in
  // TimeoutException because the cap stops listening to the work before cancelling it.
  auto capped = withTimeout(delay(60s, token), 45s, token, "run deadline");
  clock.advance(45s);
  EXPECT_TRUE(token.isCancelled());
  EXPECT_THROW(capped.get(), TimeoutException);
  try {
    capped.get();
  } catch (const TimeoutException& e) {
    EXPECT_EQ(e.message(), "run deadline");
  }
}

TEST(WithTimeout, AFailureAfterTheCapReachesTheUncaughtHandler) {
  // Declared before the clock so that it outlives it: the clock's destructor drains the loop and
  // could still report errors.
  UncaughtCollector uncaught;
  ScopedFakeClock clock;
  auto work = []() -> Future<void> {
    co_await delay(30s);
    throw std::runtime_error("late failure");
  };
  auto capped = withTimeout(work(), 10s);
  clock.advance(10s);
  EXPECT_THROW(capped.get(), TimeoutException);
  EXPECT_TRUE(uncaught.errors.empty());
  // The work fails at 30 s with no handle or listener left, which makes its error uncaught. The
  // timeout itself was observed by get() above and is not in the list.
  clock.advance(30s);
  EXPECT_EQ(uncaught.errors, std::vector<std::string>{"late failure"});
}

TEST(ScopedFakeClock, RestoresTheRealClock) {
  auto before = AppClock::current();
  {
    ScopedFakeClock clock;
    EXPECT_NE(AppClock::current(), before);
  }
  EXPECT_EQ(AppClock::current(), before);
  EXPECT_EQ(AppClock::current(), realClock());
}

}  // namespace
}  // namespace kelbo::toolkit
