/*
 * Checks the order, timing and lifetime rules of broadcast streams. Most tests use an asynchronous
 * controller, so they add events first and then call drainLoop() to have them delivered; one uses
 * a synchronous controller and needs no loop. Subscriptions are kept in local variables because
 * dropping the handle would end delivery.
 */
#include "kelbo/toolkit/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelbo/toolkit/test_support.h"

namespace kelbo::toolkit {
namespace {

using testing::UncaughtCollector;

TEST(Stream, DeliversAfterTheAddingCodeInOrderToListenersInSubscriptionOrder) {
  StreamController<int> c;
  std::vector<std::string> seen;
  auto a = c.stream().listen([&](int v) { seen.push_back("a" + std::to_string(v)); });
  auto b = c.stream().listen([&](int v) { seen.push_back("b" + std::to_string(v)); });
  c.add(1);
  c.add(2);
  EXPECT_TRUE(seen.empty());
  drainLoop();
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

TEST(Stream, ListenersSeeOnlyEventsAddedAfterTheySubscribed) {
  StreamController<int> c;
  std::vector<int> early, late;
  auto a = c.stream().listen([&](int v) { early.push_back(v); });
  c.add(1);
  auto b = c.stream().listen([&](int v) { late.push_back(v); });
  c.add(2);
  drainLoop();
  EXPECT_EQ(early, (std::vector<int>{1, 2}));
  EXPECT_EQ(late, (std::vector<int>{2}));
}

TEST(Stream, CancellingStopsDeliveryAtOnceEvenForQueuedEvents) {
  StreamController<int> c;
  std::vector<int> a_seen, b_seen;
  // Declared ahead of the first listener so that its lambda can capture it; the real subscription
  // is assigned further down.
  StreamSubscription b;
  auto a = c.stream().listen([&](int v) {
    a_seen.push_back(v);
    // The event was queued for both listeners, but the second is looked up by id only when its
    // turn comes, and by then it is gone.
    b.cancel();  // an earlier listener cancels a later one mid-delivery
  });
  b = c.stream().listen([&](int v) { b_seen.push_back(v); });
  c.add(1);
  drainLoop();
  EXPECT_EQ(a_seen, (std::vector<int>{1}));
  EXPECT_TRUE(b_seen.empty());
  { auto gone = std::move(a); }
  // The handle was moved into gone, whose destructor cancelled the subscription at the end of the
  // block, so nobody is left to receive this.
  c.add(2);
  drainLoop();
  EXPECT_EQ(a_seen, (std::vector<int>{1}));
}

TEST(Stream, CloseEndsListenersAndLaterAddsAreDropped) {
  StreamController<int> c;
  int done = 0;
  std::vector<int> seen;
  auto a = c.stream().listen([&](int v) { seen.push_back(v); }, {}, [&] { ++done; });
  c.add(1);
  c.close();
  // Dropped although the loop has not run yet, because close() takes effect for the adding side at
  // once.
  c.add(2);
  drainLoop();
  EXPECT_EQ(seen, (std::vector<int>{1}));
  EXPECT_EQ(done, 1);
  auto late = c.stream().listen([&](int v) { seen.push_back(v); }, {}, [&] { ++done; });
  drainLoop();
  // The second count comes from the late listener alone; the first one left the stream when it was
  // told of the end.
  EXPECT_EQ(done, 2);
}

TEST(Stream, ErrorsGoToOnErrorAndThrowingListenersDoNotStopOthers) {
  UncaughtCollector uncaught;
  StreamController<int> c;
  std::vector<std::string> seen;
  auto a = c.stream().listen([&](int) { throw std::runtime_error("listener broke"); });
  auto b = c.stream().listen([&](int v) { seen.push_back(std::to_string(v)); },
                             [&](std::exception_ptr e) { seen.push_back(describeError(e)); });
  c.add(1);
  c.addError(std::make_exception_ptr(std::runtime_error("bad line")));
  drainLoop();
  // The first listener threw on the value 1 before the second had its turn, yet the second still
  // received it.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "bad line"}));
  // The first listener's own exception and the error it had no handler for.
  EXPECT_EQ(uncaught.errors, (std::vector<std::string>{"listener broke", "bad line"}));
}

TEST(Stream, SynchronousControllerDeliversInsideAdd) {
  StreamController<int> c(/*sync=*/true);
  std::vector<int> seen;
  auto a = c.stream().listen([&](int v) { seen.push_back(v); });
  c.add(3);
  EXPECT_EQ(seen, (std::vector<int>{3}));
}

TEST(Stream, OnListenAndOnCancelFollowTheFirstAndLastListener) {
  StreamController<int> c;
  int listens = 0, cancels = 0;
  c.setOnListen([&] { ++listens; });
  c.setOnCancel([&] { ++cancels; });
  auto a = c.stream().listen([](int) {});
  auto b = c.stream().listen([](int) {});
  a.cancel();
  // One listener is still there, so the hook has to wait for the second cancel.
  EXPECT_EQ(cancels, 0);
  b.cancel();
  EXPECT_EQ(listens, 1);
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace kelbo::toolkit
