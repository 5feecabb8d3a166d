/*
 * Exercises Future and Completer from outside: a coroutine body runs at once up to its first wait,
 * and the rest of it runs when the loop turns. The tests settle a Completer by hand and then turn
 * the loop with await or drainLoop, so the state before and after a turn can be told apart. Those
 * that watch for unhandled failures create an UncaughtCollector ahead of the futures they check.
 */
#include "kelbo/toolkit/future.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::toolkit {
namespace {

using testing::await;
using testing::UncaughtCollector;
using namespace std::chrono_literals;

Future<int> addLater(Future<int> f, int plus) { co_return co_await f + plus; }

// The completer is taken by value, so the coroutine keeps its own handle across the wait and the
// test decides, with complete(), when the throw happens.
Future<void> failAfter(Completer<void> c, std::string text) {
  co_await c.future();
  throw std::runtime_error(text);
}

TEST(Future, StartsEagerlyAndResumesFromTheLoopNotInsideComplete) {
  std::vector<std::string> trace;
  Completer<int> c;
  // Captures nothing on purpose: a coroutine keeps its parameters in its own frame, but captures
  // stay in the lambda object.
  auto body = [](Completer<int> c, std::vector<std::string>* trace) -> Future<int> {
    trace->push_back("started");
    int v = co_await c.future();
    trace->push_back("resumed");
    co_return v * 2;
  };
  auto f = body(c, &trace);
  EXPECT_EQ(trace, std::vector<std::string>{"started"});
  c.complete(21);
  // Completing never runs the waiting code inside complete(): it resumes from a loop task.
  EXPECT_EQ(trace, std::vector<std::string>{"started"});
  EXPECT_FALSE(f.isDone());
  EXPECT_EQ(await(f), 42);
  EXPECT_EQ(trace, (std::vector<std::string>{"started", "resumed"}));
}

TEST(Future, ExceptionsAreRethrownAtEveryAwait) {
  Completer<void> c;
  auto f = failAfter(c, "boom");
  auto waiter = [](Future<void> f) -> Future<std::string> {
    try {
      co_await f;
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "none";
  };
  // Both waiters share one future, so the first rethrow must leave the stored exception in place
  // for the second.
  auto a = waiter(f);
  auto b = waiter(f);
  c.complete();
  EXPECT_EQ(await(a), "caught boom");
  EXPECT_EQ(await(b), "caught boom");
}

TEST(Future, UnawaitedFailureReachesTheUncaughtHandlerOnce) {
  UncaughtCollector uncaught;
  {
    Completer<void> c;
    unawaited(failAfter(c, "nobody listens"));
    c.complete();
    drainLoop();
  }
  // A second turn, after the completer is gone, gives a duplicate report the chance to show up.
  drainLoop();
  EXPECT_EQ(uncaught.errors, std::vector<std::string>{"nobody listens"});
}

TEST(Future, FailureOfAHeldFutureIsReportedOnlyWhenItsLastHandleGoes) {
  UncaughtCollector uncaught;
  Completer<void> c;
  // The optional lets the test drop the handle at a chosen moment without ending a scope.
  std::optional<Future<void>> held = failAfter(c, "held");
  c.complete();
  drainLoop();
  EXPECT_TRUE(uncaught.errors.empty());  // somebody could still await it
  held.reset();
  drainLoop();
  EXPECT_EQ(uncaught.errors, std::vector<std::string>{"held"});
}

TEST(Future, AwaitedOrIgnoredFailuresAreNotReported) {
  UncaughtCollector uncaught;
  Completer<void> c1, c2;
  auto awaited = failAfter(c1, "awaited");
  auto ignored = failAfter(c2, "ignored");
  ignored.ignore();
  c1.complete();
  c2.complete();
  EXPECT_THROW(await(awaited), std::runtime_error);
  { auto gone = std::move(ignored); }
  { auto gone = std::move(awaited); }
  // Both handles were just moved into locals that ended at once, so a report triggered by the last
  // handle would show up after this turn.
  drainLoop();
  EXPECT_TRUE(uncaught.errors.empty());
}

TEST(Future, DroppedCompleterBreaksThePromiseInsteadOfHanging) {
  // Built in place so that reset() destroys the completer itself; addLater holds just the future.
  std::optional<Completer<int>> c(std::in_place);
  auto f = addLater(c->future(), 1);
  c.reset();
  // The error passes through addLater, because co_await rethrows it there.
  EXPECT_THROW(await(f), BrokenPromise);
}

TEST(Future, ProducersNobodyEverListenedToReportNothing) {
  UncaughtCollector uncaught;
  {
    Completer<int> failedBeforeAnyoneAsked;
    failedBeforeAnyoneAsked.completeError(std::runtime_error("no audience"));
  }
  {
    Completer<int> abandoned;
    { auto f = abandoned.future(); }
  }  // broken, but the future is long gone
  drainLoop();
  EXPECT_TRUE(uncaught.errors.empty());
}

TEST(Future, CompleterCompletesOnce) {
  Completer<int> c;
  // The result says whether this call settled the future: 1 is kept, while the later 2 and the
  // late error are refused.
  EXPECT_TRUE(c.complete(1));
  EXPECT_FALSE(c.complete(2));
  EXPECT_FALSE(c.completeError(std::runtime_error("late")));
  EXPECT_EQ(c.future().get(), 1);
}

TEST(Future, WhenAllWaitsForAllAndFailsWithTheFirstInListOrder) {
  Completer<int> a, b;
  auto all = whenAll(std::vector<Future<int>>{addLater(a.future(), 0), addLater(b.future(), 0)});
  // The second input finishes first, yet the result below is {1, 2}: values follow the list, not
  // time.
  b.complete(2);
  drainLoop();
  EXPECT_FALSE(all.isDone());
  a.complete(1);
  EXPECT_EQ(await(all), (std::vector<int>{1, 2}));

  UncaughtCollector uncaught;
  Completer<void> x, y;
  auto failing = whenAll(std::vector<Future<void>>{failAfter(x, "first"), failAfter(y, "second")});
  // Completed before x, so "first" can win below only by its place in the list.
  y.complete();
  x.complete();
  try {
    await(failing);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  drainLoop();
  EXPECT_TRUE(uncaught.errors.empty());  // the second failure was observed too
}

TEST(Future, GetOfAPendingFutureIsAStateError) {
  Completer<int> c;
  auto f = c.future();
  EXPECT_THROW(f.get(), StateError);
}

TEST(Future, MoveOnlyValuesPassThrough) {
  Completer<std::unique_ptr<int>> c;
  auto body = [](Completer<std::unique_ptr<int>> c) -> Future<int> {
    // A unique_ptr can't be copied, so this works only if the value is moved all the way from
    // complete() to p.
    auto p = co_await c.future();
    co_return *p;
  };
  auto f = body(c);
  c.complete(std::make_unique<int>(7));
  EXPECT_EQ(await(f), 7);
}

}  // namespace
}  // namespace kelbo::toolkit
