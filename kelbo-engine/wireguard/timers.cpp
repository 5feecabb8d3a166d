#include "kelbo-engine/wireguard/timers.h"

#include "kelbo-engine/wireguard/timer_queue.h"

namespace kelbo::wireguard {

TimerConfig TimerConfig::Scaled(double factor) const {
  TimerConfig c = *this;
  const auto scale = [factor](Duration d) {
    return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * factor));
  };
  c.rekey_after_time = scale(rekey_after_time);
  c.reject_after_time = scale(reject_after_time);
  c.rekey_attempt_time = scale(rekey_attempt_time);
  c.rekey_timeout = scale(rekey_timeout);
  c.rekey_timeout_jitter_max = scale(rekey_timeout_jitter_max);
  c.keepalive_timeout = scale(keepalive_timeout);
  c.cookie_refresh_time = scale(cookie_refresh_time);
  c.handshake_initiation_rate = scale(handshake_initiation_rate);
  c.under_load_after_time = scale(under_load_after_time);
  c.keepalive_unit = scale(keepalive_unit);
  return c;
}

TimerQueue::TimerQueue() : thread_([this] { Run(); }) {}

TimerQueue::~TimerQueue() { Stop(); }

void TimerQueue::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void TimerQueue::Run() {
  std::unique_lock lk(mu_);
  run_id_ = std::this_thread::get_id();
  while (!stop_) {
    if (queue_.empty()) {
      next_look_ = std::chrono::steady_clock::time_point::max();
      cv_.wait(lk);
      continue;
    }
    auto it = queue_.begin();
    if (it->first > std::chrono::steady_clock::now()) {
      // A copy: the wait releases the lock, and the timer may be moved or removed meanwhile.
      const auto due = it->first;
      next_look_ = due;
      cv_.wait_until(lk, due);
      continue;
    }
    next_look_ = std::chrono::steady_clock::time_point::min();
    Timer* t = it->second;
    queue_.erase(it);
    t->seq_ = 0;
    t->armed_.store(false, std::memory_order_relaxed);
    running_ = t;
    lk.unlock();
    t->fn_();
    lk.lock();
    running_ = nullptr;
    idle_.notify_all();
  }
}

Timer::Timer(TimerQueue& q, std::function<void()> fn) : q_(q), fn_(std::move(fn)) {}

Timer::~Timer() {
  std::unique_lock lk(q_.mu_);
  if (seq_ != 0) q_.queue_.erase(it_);
  seq_ = 0;
  armed_.store(false, std::memory_order_relaxed);
  // The callback may be running right now on the queue's thread; it uses this object. When
  // the owner is let go from inside its own callback, this is that thread: nothing to wait for.
  if (std::this_thread::get_id() == q_.run_id_) return;
  q_.idle_.wait(lk, [&] { return q_.running_ != this; });
}

void Timer::Mod(Duration d) {
  const auto when = std::chrono::steady_clock::now() + d;
  std::lock_guard lk(q_.mu_);
  if (q_.stop_) return;
  if (seq_ != 0) {
    // The data path re-arms timers for every batch: move the entry, allocate nothing.
    auto node = q_.queue_.extract(it_);
    node.key() = when;
    it_ = q_.queue_.insert(std::move(node));
  } else {
    it_ = q_.queue_.emplace(when, this);
  }
  when_ = when;
  seq_ = 1;
  armed_.store(true, std::memory_order_relaxed);
  // The thread sleeps until the earliest deadline it saw; a deadline before that must wake it.
  // One after it is found when the thread wakes and looks again.
  if (when < q_.next_look_) {
    q_.next_look_ = std::chrono::steady_clock::time_point::min();
    q_.cv_.notify_one();
  }
}

void Timer::Del() {
  // Every batch sent disarms a timer that is nearly always disarmed already.
  if (!armed_.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(q_.mu_);
  if (seq_ != 0) q_.queue_.erase(it_);
  seq_ = 0;
  armed_.store(false, std::memory_order_relaxed);
}

bool Timer::Pending() const { return armed_.load(std::memory_order_relaxed); }

}  // namespace kelbo::wireguard
