// A bounded, closable queue between threads, the device's stand-in for a Go channel: the TUN
// event queue, the tap's queues and the device's work queues are built on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kelbo::wireguard {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 16) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full; false when the channel is (or becomes) closed.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }
  std::optional<T> ReceiveFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }
  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    return PopLocked();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // leaf lock: nothing else is taken while it is held
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kelbo::wireguard
