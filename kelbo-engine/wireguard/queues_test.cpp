// The data path's queues and the timer queue under the patterns the device uses them in.
#include "kelbo-engine/wireguard/queues.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelbo-engine/wireguard/timer_queue.h"

namespace kelbo::wireguard {
namespace {

using namespace std::chrono_literals;

struct Item {
  int seq = 0;
  std::atomic<uint32_t> done{0};
};

// Items are queued in order, finished out of order by several threads; delivery must see
// every item exactly once and in queue order, from whichever thread finishes the head.
TEST(OrderedQueue, FinishedOutOfOrderOnManyThreadsDeliversInOrder) {
  constexpr int kItems = 20000;
  constexpr int kThreads = 6;
  OrderedQueue<Item> q;
  std::vector<std::unique_ptr<Item>> items(kItems);
  std::vector<Item*> raw(kItems);
  for (int i = 0; i < kItems; ++i) {
    items[i] = std::make_unique<Item>();
    items[i]->seq = i;
    raw[i] = items[i].get();
  }
  ASSERT_TRUE(q.PushMany(raw));
  std::vector<int> delivered;  // touched only by the delivering thread
  std::atomic<int> next_to_finish{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(t));
      for (;;) {
        const int i = next_to_finish.fetch_add(1);
        if (i >= kItems) return;
        if (rng() % 8 == 0) std::this_thread::yield();  // finish some late
        raw[i]->done.store(1);
        q.Deliver([&](Item* it) { delivered.push_back(it->seq); });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(delivered.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(delivered[i], i);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(OrderedQueue, UnfinishedHeadHoldsBackTheRestAndClosedRefusesPushes) {
  OrderedQueue<Item> q;
  Item a, b;
  a.seq = 1;
  b.seq = 2;
  Item* both[] = {&a, &b};
  ASSERT_TRUE(q.PushMany(both));
  std::vector<int> got;
  b.done.store(1);
  q.Deliver([&](Item* it) { got.push_back(it->seq); });
  EXPECT_TRUE(got.empty());
  a.done.store(1);
  q.Deliver([&](Item* it) { got.push_back(it->seq); });
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  q.Close();
  Item c;
  Item* one[] = {&c};
  EXPECT_FALSE(q.PushMany(one));
}

TEST(WorkQueue, DrainsBeforeReportingClosed) {
  WorkQueue<Item> q;
  Item a, b;
  Item* both[] = {&a, &b};
  ASSERT_TRUE(q.PushMany(both));
  q.Close();
  Item* one[] = {&a};
  EXPECT_FALSE(q.PushMany(one));
  EXPECT_EQ(q.Pop(), &a);
  EXPECT_EQ(q.Pop(), &b);
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST(WorkQueue, WakesSleepingWorkers) {
  WorkQueue<Item> q;
  std::atomic<int> seen{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (q.Pop()) seen.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(20ms);  // let them sleep
  std::vector<Item> items(9);
  std::vector<Item*> raw;
  for (auto& it : items) raw.push_back(&it);
  ASSERT_TRUE(q.PushMany(raw));
  for (int i = 0; i < 200 && seen.load() < 9; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(seen.load(), 9);
  q.Close();
  for (auto& w : workers) w.join();
}

TEST(Timer, RearmingMovesTheDeadlineBothWays) {
  TimerQueue q;
  std::atomic<int> fired{0};
  Timer t(q, [&] { fired.fetch_add(1); });
  t.Mod(30ms);
  t.Mod(10s);  // later: the first deadline no longer counts
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(fired.load(), 0);
  EXPECT_TRUE(t.Pending());
  // Earlier than what the thread sleeps towards: it must wake for it.
  const auto start = std::chrono::steady_clock::now();
  t.Mod(20ms);
  while (fired.load() == 0 && std::chrono::steady_clock::now() - start < 2s)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(t.Pending());
  // Re-armed many times, it fires once.
  for (int i = 0; i < 1000; ++i) t.Mod(20ms);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(fired.load(), 2);
}

std::set<std::string> TaskIds() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(e.path().filename().string());
  return ids;
}

long VoluntarySwitches(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// Eight crypto workers sleep while a lightly loaded tunnel hands over one batch at a time:
// each hand-over must wake one worker, not all eight (each of which would find nothing and
// sleep again, at the reader's expense).
TEST(WorkQueue, OneItemWakesOneSleepingWorker) {
  WorkQueue<Item> q;
  constexpr int kWorkers = 8, kPushes = 40;
  std::atomic<int> seen{0};
  std::mutex tids_mu;
  std::vector<std::string> tids;
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      {
        std::lock_guard lk(tids_mu);
        tids.push_back(std::to_string(::gettid()));
      }
      while (q.Pop()) seen.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(50ms);  // all asleep
  auto total = [&] {
    std::lock_guard lk(tids_mu);
    long n = 0;
    for (const auto& t : tids) n += VoluntarySwitches(t);
    return n;
  };
  const long before = total();
  std::vector<Item> items(kPushes);
  for (int i = 0; i < kPushes; ++i) {
    Item* one[] = {&items[i]};
    ASSERT_TRUE(q.PushMany(one));
    for (int w = 0; w < 400 && seen.load() <= i; ++w) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(2ms);  // the woken worker is asleep again
  }
  EXPECT_EQ(seen.load(), kPushes);
  // One sleep per hand-over, and a little slack for the lock; waking all would be eight.
  EXPECT_LE(total() - before, kPushes * 2) << "idle workers were woken for nothing";
  q.Close();
  for (auto& w : workers) w.join();
}

// The data path disarms and re-arms two timers for every batch it sends or receives. While
// an earlier deadline stands, none of that may wake the timer thread; the timers still fire
// when they are due.
TEST(Timer, RearmingLaterThanTheNextDeadlineDoesNotWakeTheThread) {
  const auto before = TaskIds();
  TimerQueue q;
  std::string tid;
  for (const auto& id : TaskIds())
    if (!before.contains(id)) tid = id;
  ASSERT_FALSE(tid.empty());
  std::atomic<int> near_fired{0}, data_fired{0};
  Timer zero_keys(q, [] {});
  Timer near(q, [&] { near_fired.fetch_add(1); });
  Timer handshake(q, [&] { data_fired.fetch_add(1); });
  Timer keepalive(q, [&] { data_fired.fetch_add(1); });
  zero_keys.Mod(540s);
  std::this_thread::sleep_for(50ms);  // the thread now sleeps towards the far deadline
  const long switches = VoluntarySwitches(tid);
  // Spaced like batches, so that a woken thread has gone back to sleep before the next one.
  for (int i = 0; i < 300; ++i) {
    handshake.Mod(15s);
    keepalive.Del();
    handshake.Del();
    keepalive.Mod(10s);
    std::this_thread::sleep_for(200us);
  }
  // One wake-up for the first new deadline, a few for the lock; one per batch before.
  EXPECT_LE(VoluntarySwitches(tid) - switches, 20)
      << "the timer thread was woken for later deadlines";
  EXPECT_TRUE(keepalive.Pending());
  EXPECT_FALSE(handshake.Pending());
  EXPECT_EQ(data_fired.load(), 0);
  // A later timer armed while the thread slept towards an earlier one fires on time.
  const auto start = std::chrono::steady_clock::now();
  near.Mod(30ms);
  std::this_thread::sleep_for(5ms);
  keepalive.Mod(120ms);
  while (data_fired.load() == 0 && std::chrono::steady_clock::now() - start < 2s)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(data_fired.load(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(near_fired.load(), 1);
}

TEST(Timer, OwnerLetGoInsideItsOwnCallbackDoesNotHang) {
  TimerQueue q;
  std::atomic<bool> done{false};
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>(q, [&] {
    done.store(true);
    t.reset();
  });
  t->Mod(1ms);
  for (int i = 0; i < 200 && !done.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done.load());
  // The queue still runs other timers afterwards.
  std::atomic<bool> other{false};
  Timer t2(q, [&] { other.store(true); });
  t2.Mod(1ms);
  for (int i = 0; i < 200 && !other.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(other.load());
}

}  // namespace
}  // namespace kelbo::wireguard
