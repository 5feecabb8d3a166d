// A budget of log lines for events that outside callers can trigger at will: a burst passes,
// then one line per interval, and the lines held back are counted so the next one can say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kelbo::base {

class LineBudget {
 public:
  using Steady = std::chrono::steady_clock;

  LineBudget(int burst, std::chrono::milliseconds interval)
      : burst_(burst), interval_(interval), tokens_(burst) {}

  // True when a line may be written now; `held_back` is then the number of lines refused
  // since the last one that was allowed.
  bool Allow(uint64_t* held_back = nullptr, Steady::time_point now = Steady::now()) {
    std::lock_guard lk(mu_);
    if (last_ == Steady::time_point{}) last_ = now;
    if (interval_.count() > 0) {
      const auto refill = (now - last_) / interval_;
      if (refill > 0) {
        tokens_ = static_cast<int>(std::min<int64_t>(burst_, tokens_ + refill));
        last_ += refill * interval_;
      }
    }
    if (tokens_ <= 0) {
      ++held_;
      return false;
    }
    if (tokens_ == burst_) last_ = now;  // a full bucket starts its refill from now
    --tokens_;
    if (held_back) *held_back = held_;
    held_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  const int burst_;
  const std::chrono::milliseconds interval_;
  int tokens_;
  Steady::time_point last_{};
  uint64_t held_ = 0;
};

}  // namespace kelbo::base
