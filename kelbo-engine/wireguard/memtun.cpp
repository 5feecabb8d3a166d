/*
 * Implements a Tun with no kernel interface behind it: Read parks its caller on a condition
 * variable until Close sets closed_, and Write reports the whole batch as accepted without looking
 * at it.
 */
#include "kelbo-engine/wireguard/memtun.h"

#include <condition_variable>
#include <mutex>

namespace kelbo::wireguard {
namespace {

class MemTun final : public Tun {
 public:
  // The up event is queued during construction, so it is already waiting when a reader first looks
  // at the channel.
  explicit MemTun(int mtu) : mtu_(mtu), events_(4) { events_.TrySend(TunEvent::kUp); }

  base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return std::unexpected(TunClosed());
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t) override {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(TunClosed());
    return static_cast<int>(bufs.size());
  }
  int BatchSize() const override { return 1; }
  base::Result<int> MTU() override { return mtu_; }
  base::Result<std::string> Name() override { return std::string("memtun"); }
  Channel<TunEvent>& Events() override { return events_; }
  base::Status Close() override {
    {
      // Setting closed_ under the lock means a Read between its check and its sleep cannot miss
      // the wakeup. The scope ends before events_.Close() so that mu_ is never held while calling
      // into the channel.
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    events_.Close();
    return {};
  }

 private:
  const int mtu_;
  Channel<TunEvent> events_;
  std::mutex mu_;  // leaf lock
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Tun> NewMemTun(int mtu) { return std::make_shared<MemTun>(mtu); }

}  // namespace kelbo::wireguard
