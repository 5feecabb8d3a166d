// The two queues of the data path.
//
// WorkQueue: batches waiting for a crypto worker. A reader hands over all the chunks of one
// read at once, so that one read costs one lock and at most one wake-up per chunk.
//
// OrderedQueue: one peer's batches in the order their nonces were taken (outbound) or they
// arrived (inbound). There is no thread behind it: whichever thread finishes the batch at
// the head delivers it, and every finished batch behind it, in order. At most one thread
// delivers at a time (the `delivering` flag, taken by try-and-leave, never waited for), so
// delivery is sequential without a lock held across crypto, a send or a TUN write, and a
// reader that encrypts its own small batch sends it without waking anyone.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <semaphore>
#include <span>
#include <vector>

namespace kelbo::wireguard {

template <class T>
class WorkQueue {
 public:
  // False once closed (nothing is queued then).
  bool PushMany(std::span<T* const> items) {
    if (items.empty()) return true;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.insert(items_.end(), items.begin(), items.end());
    }
    // One token per item, given after the lock is let go: a semaphore wakes a sleeper only
    // when there is one, and never makes the reader wait on a worker that is just waking
    // (a condition variable's signal can).
    ready_.release(static_cast<std::ptrdiff_t>(items.size()));
    return true;
  }
  // Blocks for an item; nullptr once closed and drained.
  T* Pop() {
    ready_.acquire();
    std::lock_guard lk(mu_);
    if (items_.empty()) {
      // Closing: the one token Close gave is passed on to the next worker.
      ready_.release();
      return nullptr;
    }
    T* v = items_.front();
    items_.pop_front();
    return v;
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    ready_.release();
  }

 private:
  std::mutex mu_;  // leaf lock
  std::deque<T*> items_;
  bool closed_ = false;
  // Tokens: one per queued item, plus one once closed.
  std::counting_semaphore<> ready_{0};
};

// T has `std::atomic<uint32_t> done`, set (seq_cst) once its crypto is finished.
template <class T>
class OrderedQueue {
 public:
  // Appends in order; false once closed (the caller still owns the items then).
  bool PushMany(std::span<T* const> items) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    items_.insert(items_.end(), items.begin(), items.end());
    return true;
  }
  // Refuses later pushes; what is queued still drains through Deliver.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

  // Hands every finished item at the head, in order, to `fn`, unless another thread is
  // delivering right now (that thread then sees this caller's finished item: it checks the
  // head again after giving up the flag). Call after marking an item done.
  template <class Fn>
  void Deliver(Fn&& fn) {
    for (;;) {
      if (delivering_.exchange(true)) return;
      for (;;) {
        const size_t n = PopDone();
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) fn(out_[i]);
      }
      delivering_.store(false);
      if (!HeadDone()) return;
    }
  }

  size_t Size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  // Only the delivering thread calls this: out_ is its scratch.
  size_t PopDone() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    while (!items_.empty() && n < out_.size() && items_.front()->done.load() != 0) {
      out_[n++] = items_.front();
      items_.pop_front();
    }
    return n;
  }
  bool HeadDone() {
    std::lock_guard lk(mu_);
    return !items_.empty() && items_.front()->done.load() != 0;
  }

  std::mutex mu_;  // leaf lock
  std::deque<T*> items_;
  bool closed_ = false;
  std::atomic<bool> delivering_{false};
  std::array<T*, 16> out_{};
};

}  // namespace kelbo::wireguard
