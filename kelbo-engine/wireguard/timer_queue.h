// The thread that runs every timer of one device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "kelbo-engine/wireguard/timers.h"

namespace kelbo::wireguard {

class TimerQueue {
 public:
  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  // Ends the thread; timers armed later never fire.
  void Stop();

 private:
  friend class Timer;
  void Run();

  std::mutex mu_;  // leaf lock: callbacks run without it
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::multimap<std::chrono::steady_clock::time_point, Timer*> queue_;
  // When the thread will look at the queue next on its own (max(): only when woken). A timer
  // armed for later than that needs no wake-up: the data path re-arms timers on every batch.
  std::chrono::steady_clock::time_point next_look_ = std::chrono::steady_clock::time_point::max();
  Timer* running_ = nullptr;
  bool stop_ = false;
  std::thread::id run_id_;  // the thread's id, set under mu_ when it starts
  std::thread thread_;
};

}  // namespace kelbo::wireguard
