/*
 * Exercises a small counter holder to pin down when states are published, what closing does and
 * how slow work behaves once its owner is gone. States change at once but reach listeners through
 * the loop, so tests drain it before checking what was seen.
 */
#include "kelbo/toolkit/cubit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::toolkit {
namespace {

using testing::UncaughtCollector;
using namespace std::chrono_literals;

struct CounterState {
  int count = 0;
  bool loading = false;
  // This equality is what lets emit() skip repeated states.
  bool operator==(const CounterState&) const = default;
};

class CounterCubit : public Cubit<CounterState> {
 public:
  CounterCubit() : Cubit(CounterState{}) {}
  void set(int n) { emit(CounterState{n, state().loading}); }
  // Emits after a wait, checking for close first, the way screens' holders do.
  Future<void> loadSlowly() {
    // Lives in the coroutine frame, so the holder survives the wait even if its owner lets go.
    auto self = this->self<CounterCubit>();
    emit(CounterState{state().count, true});
    co_await delay(3s);
    if (isClosed()) co_return;
    // Reads the count after the wait, so a change made meanwhile is built upon, not overwritten.
    emit(CounterState{state().count + 1, false});
  }
  // Leaves out the closed check so that a test can provoke the late emit.
  void emitAnyway(int n) { emit(CounterState{n, false}); }
};

TEST(Cubit, EmitsNewStatesThroughItsStreamAndSkipsEqualOnes) {
  auto cubit = std::make_shared<CounterCubit>();
  std::vector<int> seen;
  auto sub = cubit->stream().listen([&](const CounterState& s) { seen.push_back(s.count); });
  cubit->set(0);  // the first emit goes out even when equal to the initial state
  cubit->set(1);
  cubit->set(1);
  cubit->set(2);
  EXPECT_EQ(cubit->state().count, 2);  // the state changes at once, delivery comes later
  drainLoop();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(Cubit, CloseEndsTheStreamOnceAndALateEmitIsReportedNotThrown) {
  UncaughtCollector uncaught;
  auto cubit = std::make_shared<CounterCubit>();
  int done = 0;
  auto sub = cubit->stream().listen([](const CounterState&) {}, {}, [&] { ++done; });
  testing::await(cubit->close());
  testing::await(cubit->close());
  EXPECT_TRUE(cubit->isClosed());
  EXPECT_NO_THROW(cubit->emitAnyway(9));
  drainLoop();
  EXPECT_EQ(done, 1);
  // The rejected emit returns before it touches the state, so the count is not 9.
  EXPECT_EQ(cubit->state().count, 0);
  EXPECT_EQ(uncaught.errors,
            std::vector<std::string>{"Bad state: Cannot emit new states after calling close"});
}

TEST(Cubit, WorkThatEndsAfterCloseEmitsNothingAndTheHolderOutlivesItsOwner) {
  ScopedFakeClock clock;
  std::vector<CounterState> seen;
  Future<void> load;
  {
    auto cubit = std::make_shared<CounterCubit>();
    auto sub = cubit->stream().listen([&](const CounterState& s) { seen.push_back(s); });
    load = cubit->loadSlowly();
    // Delivers the loading state while the listener is still in place.
    drainLoop();
    unawaited(cubit->close());
  }  // the screen let go of its holder while the load waits
  clock.advance(3s);
  EXPECT_TRUE(load.isDone());
  EXPECT_FALSE(load.hasError());
  // At 3 s the load resumes, finds the holder closed and returns, so {1, false} is not emitted.
  EXPECT_EQ(seen, (std::vector<CounterState>{{0, true}}));
}

}  // namespace
}  // namespace kelbo::toolkit
