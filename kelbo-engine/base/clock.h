// Injectable time. The daemon reads wall time and sleeps through a Clock so that tests can
// drive 150 s or 300 s rules with a FakeClock instead of waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kelbo-engine/base/context.h"

namespace kelbo::base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Mono() const = 0;
  // Sleeps `d` of this clock's time; false when `ctx` ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The real clocks; one process-wide instance.
Clock& SystemClock();

// Time that moves only when told. Sleepers wake when Advance() carries the clock past
// their wake time, or when their context ends.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'750'000'000)));
  WallTime Now() const override;
  MonoTime Mono() const override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  void Advance(std::chrono::nanoseconds d);
  // Moves wall time only, as a suspended machine or a changed system clock would.
  void JumpWall(std::chrono::nanoseconds d);
  // Number of threads currently blocked in Sleep().
  int Sleepers() const;
  // How many times Sleep() has been entered: a test waits for it to grow to know that a
  // sleeper has gone around its loop.
  int SleepCalls() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  WallTime wall_;
  MonoTime mono_;
  int sleepers_ = 0;
  int sleep_calls_ = 0;
};

}  // namespace kelbo::base
