// The two queues of the data path.
//
// WorkQueue: batches waiting for a crypto worker. A reader hands over all the chunks of one
// read at once, so that one read costs one lock and at most one wake-up per chunk, and
// none for a chunk that a worker already awake will take.
//
// OrderedQueue: one peer's batches in the order their nonces were taken (outbound) or they
// arrived (inbound). There is no thread behind it: whichever thread finishes the batch at
// the head delivers it, and every finished batch behind it, in order. At most one thread
// delivers at a time (the `delivering` flag, taken by try-and-leave, never waited for), so
// delivery is sequential without a lock held across crypto, a send or a TUN write, and a
// reader that encrypts its own small batch sends it without waking anyone.
#pragma once

#include <semaphore.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace kelbo::wireguard {

// A counting semaphore whose release wakes at most one sleeper per token. libstdc++ 12's
// std::counting_semaphore wakes every waiting thread on each release from zero: with eight
// idle workers, each hand-over cost the reader eight wake-ups.
class Semaphore {
 public:
  Semaphore() { ::sem_init(&sem_, 0, 0); }
  ~Semaphore() { ::sem_destroy(&sem_); }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Release(size_t n = 1) {
    for (; n > 0; --n) ::sem_post(&sem_);
  }
  void Acquire() {
    while (::sem_wait(&sem_) != 0) {
    }
  }

 private:
  sem_t sem_;
};

template <class T>
class WorkQueue {
 public:
  // False once closed (nothing is queued then).
  bool PushMany(std::span<T* const> items) {
    if (items.empty()) return true;
    size_t wake = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.insert(items_.end(), items.begin(), items.end());
      wake = WakesNeeded();
      sleeping_ -= wake;
      waking_ += wake;
    }
    // After the lock is let go, so that the woken worker never waits for it. Only the
    // sleepers that no item already has a worker on its way for are woken.
    ready_.Release(wake);
    return true;
  }
  // Blocks for an item; nullptr once closed and drained.
  T* Pop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // No wake-up is owed here: a worker sleeps only on an empty queue, and a push wakes
      // what its items need, so sleepers and unclaimed items are never left side by side.
      if (!items_.empty()) {
        T* v = items_.front();
        items_.pop_front();
        return v;
      }
      if (closed_) return nullptr;
      ++sleeping_;
      lk.unlock();
      ready_.Acquire();
      lk.lock();
      --waking_;
    }
  }
  void Close() {
    size_t wake = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      wake = sleeping_;
      sleeping_ = 0;
      waking_ += wake;
    }
    ready_.Release(wake);
  }

 private:
  // Sleepers to wake for the items no woken worker is on its way to take. Under mu_.
  size_t WakesNeeded() const {
    const size_t unclaimed = items_.size() > waking_ ? items_.size() - waking_ : 0;
    return std::min(unclaimed, sleeping_);
  }

  std::mutex mu_;  // leaf lock
  std::deque<T*> items_;
  bool closed_ = false;
  size_t sleeping_ = 0;  // workers waiting for a token that no one has given yet
  size_t waking_ = 0;    // tokens given and not yet taken
  Semaphore ready_;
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
