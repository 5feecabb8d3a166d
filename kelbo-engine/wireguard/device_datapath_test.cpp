// The data path under load: large reads that go through the worker pool, a TUN device that
// stops taking packets, and closing in the middle of it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelbo-engine/wireguard/device_test_support.h"

namespace kelbo::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::Deliver;
using testing::Ipv4Packet;
using testing::Node;

constexpr size_t kHeader = 28;  // IPv4 + UDP headers of Ipv4Packet

std::vector<uint8_t> Numbered(const char* src, const char* dst, uint32_t seq, size_t size) {
  std::string payload(size, 'x');
  std::memcpy(payload.data(), &seq, sizeof seq);
  return Ipv4Packet(src, dst, payload);
}

// Collects the numbers of the packets a node's TUN device writes, until stopped.
class Collector {
 public:
  explicit Collector(ChanTun& tun)
      : thread_([this, &tun] {
          while (!stop_.load()) {
            auto p = tun.out.ReceiveFor(20ms);
            if (!p || p->size() < kHeader + 4) continue;
            uint32_t seq = 0;
            std::memcpy(&seq, p->data() + kHeader, sizeof seq);
            std::lock_guard lk(mu_);
            seqs_.push_back(seq);
          }
        }) {}
  ~Collector() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return seqs_.size();
  }
  std::vector<uint32_t> Seqs() {
    std::lock_guard lk(mu_);
    return seqs_;
  }
  bool WaitCount(size_t n, std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (Count() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return Count() >= n;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<uint32_t> seqs_;
  std::thread thread_;
};

// Every packet, strictly increasing: a batch delivered out of turn shows up as a step back.
void ExpectInOrder(const std::vector<uint32_t>& seqs, size_t sent) {
  for (size_t i = 1; i < seqs.size(); ++i) {
    ASSERT_LT(seqs[i - 1], seqs[i]) << "at " << i;
  }
  // Loopback with the bind's large socket buffers loses nothing; a little slack for a
  // machine without the privilege to raise them.
  EXPECT_GE(seqs.size(), sent * 95 / 100) << "last " << (seqs.empty() ? 0 : seqs.back());
}

class WorkerPool : public ::testing::TestWithParam<int> {};

// Reads of 128 packets, more than a reader seals itself: chunks go to the workers and come
// back in any order; both devices must still hand every packet on in sending order.
TEST_P(WorkerPool, LargeReadsArriveInOrder) {
  DeviceOptions opts;
  opts.crypto_workers = GetParam();
  auto big = std::make_shared<ChanTun>();
  big->batch = 128;
  Node a(opts, big), b(opts);
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  ASSERT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "warm up"));
  while (b.tun->out.TryReceive()) {
  }
  Collector got(*b.tun);
  big->min_read.store(128);
  constexpr uint32_t kPackets = 128 * 30;  // below the TUN queue: a slow collector loses nothing
  for (uint32_t i = 0; i < kPackets; ++i)
    a.tun->in.Send(Numbered("192.0.2.1", "192.0.2.2", i + 1, 1000));
  got.WaitCount(kPackets, 10s);
  got.Stop();
  ExpectInOrder(got.Seqs(), kPackets);
  EXPECT_EQ(b.dev->Drops().replayed, 0u);
  EXPECT_EQ(b.dev->Drops().decrypt_failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerPool, ::testing::Values(1, 4));

// A TUN device that takes nothing for a while: the receiving device runs out of buffers or
// stalls in the write, and must pick up again, in order, once the device takes packets.
TEST(DataPath, StalledTunWriteRecoversWhenItTakesPacketsAgain) {
  DeviceOptions opts;
  opts.crypto_workers = 2;
  Node a(opts), b(opts);
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  ASSERT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "warm up"));
  while (b.tun->out.TryReceive()) {
  }
  b.tun->Hold();
  Collector got(*b.tun);
  // More than the device's buffers (1024) while nothing leaves.
  constexpr uint32_t kPackets = 3000;
  for (uint32_t i = 0; i < kPackets; ++i)
    a.tun->in.Send(Numbered("192.0.2.1", "192.0.2.2", i + 1, 1000));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(got.Count(), 0u);
  b.tun->Release();
  got.WaitCount(1, 5s);
  // New traffic gets through after the backlog.
  for (uint32_t i = 0; i < 50; ++i)
    a.tun->in.Send(Numbered("192.0.2.1", "192.0.2.2", kPackets + 1 + i, 100));
  const bool drained = [&] {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto s = got.Seqs();
      if (!s.empty() && s.back() == kPackets + 50) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }();
  got.Stop();
  EXPECT_TRUE(drained);
  auto seqs = got.Seqs();
  for (size_t i = 1; i < seqs.size(); ++i) ASSERT_LT(seqs[i - 1], seqs[i]) << "at " << i;
}

TEST(DataPath, CloseWhileTheTunWriteIsStalled) {
  DeviceOptions opts;
  opts.crypto_workers = 2;
  Node a(opts), b(opts);
  Connect(a, b, "192.0.2.1", "192.0.2.2");
  ASSERT_TRUE(Deliver(a, b, "192.0.2.1", "192.0.2.2", "warm up"));
  b.tun->Hold();
  for (uint32_t i = 0; i < 2000; ++i)
    a.tun->in.Send(Numbered("192.0.2.1", "192.0.2.2", i + 1, 1000));
  std::this_thread::sleep_for(200ms);
  std::thread closer([&] { b.dev->Close(); });
  EXPECT_TRUE(b.dev->WaitFor(5s));
  closer.join();
  EXPECT_TRUE(b.dev->IsClosed());
}

}  // namespace
}  // namespace kelbo::wireguard
