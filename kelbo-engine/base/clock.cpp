/*
 * Supplies a real clock, which reads the system's time, and a fake one, whose time moves only when
 * told to. A fake sleep fixes its end on the monotonic time and waits until Advance reaches it or
 * the context ends. One mutex guards both times and the counters.
 */
#include "kelbo-engine/base/clock.h"

namespace kelbo::base {

namespace {
class RealClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override { return ctx.Sleep(d); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}

Clock::WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

Clock::MonoTime FakeClock::Mono() const {
  std::lock_guard lk(mu_);
  return mono_;
}

// The context is looked at only while time is left, so a zero or negative wait returns true even
// if the context has ended.
bool FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  const MonoTime until = mono_ + std::chrono::duration_cast<MonoTime::duration>(d);
  ++sleepers_;
  ++sleep_calls_;
  cv_.notify_all();
  // A context's cancel does not signal our condition variable, so look again now and then.
  while (mono_ < until) {
    if (ctx.Done()) {
      --sleepers_;
      return false;
    }
    cv_.wait_for(lk, std::chrono::milliseconds(2));
  }
  --sleepers_;
  return true;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }
  // Signalled after the lock is released, so a woken sleeper can take it at once.
  cv_.notify_all();
}

// Moves the wall time alone, so no sleep ends early or late.
void FakeClock::JumpWall(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace kelbo::base

namespace kelbo::base {
// Unlike Sleepers, this count does not fall when a sleep ends.
int FakeClock::SleepCalls() const {
  std::lock_guard lk(mu_);
  return sleep_calls_;
}
}  // namespace kelbo::base
