// The protocol's timing constants, gathered in one value so that tests can run a rekey in
// seconds (Scaled) while the shipped device uses the protocol's own numbers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace kelbo::wireguard {

using Duration = std::chrono::nanoseconds;

struct TimerConfig {
  Duration rekey_after_time = std::chrono::seconds(120);
  Duration reject_after_time = std::chrono::seconds(180);
  Duration rekey_attempt_time = std::chrono::seconds(90);
  Duration rekey_timeout = std::chrono::seconds(5);
  Duration rekey_timeout_jitter_max = std::chrono::milliseconds(334);
  Duration keepalive_timeout = std::chrono::seconds(10);
  Duration cookie_refresh_time = std::chrono::seconds(120);
  Duration handshake_initiation_rate = std::chrono::milliseconds(50);  // per peer, received
  Duration under_load_after_time = std::chrono::seconds(1);
  // One second of persistent_keepalive_interval.
  Duration keepalive_unit = std::chrono::seconds(1);
  uint64_t rekey_after_messages = uint64_t{1} << 60;
  uint64_t reject_after_messages = ~uint64_t{0} - (uint64_t{1} << 13);

  // Every duration multiplied by `factor` (e.g. 0.05 makes a 120 s rekey happen after 6 s).
  TimerConfig Scaled(double factor) const;
};

// One timer wheel thread per device runs every peer's timers. A Timer's callback runs on
// that thread; callbacks must be short and must not call Mod/Del of the same timer while
// holding a lock that the modifier takes.
class TimerQueue;

class Timer {
 public:
  Timer(TimerQueue& q, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)arms the timer to fire `d` from now.
  void Mod(Duration d);
  // Disarms; a callback already running is not waited for.
  void Del();
  bool Pending() const;

 private:
  friend class TimerQueue;
  TimerQueue& q_;
  std::function<void()> fn_;
  std::chrono::steady_clock::time_point when_{};
  // Armed when seq_ != 0; it_ is then this timer's entry. Both guarded by the queue's lock.
  uint64_t seq_ = 0;
  // seq_ != 0, readable without the lock (Pending, and Del's quick way out).
  std::atomic<bool> armed_{false};
  std::multimap<std::chrono::steady_clock::time_point, Timer*>::iterator it_{};
};

}  // namespace kelbo::wireguard
