// Two offload TUN devices in two namespaces, joined by a user-space pump (what the
// WireGuard device does, without the crypto): TCP across them must work both ways with
// super-packets split on read and coalesced on write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kelbo-engine/wireguard/tun_offload_linux.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"
#include "tests/netns/services.h"
#include "tests/prerequisite.h"

namespace kelbo::wireguard {
namespace {

namespace nt = netns_testing;

constexpr size_t kBufSize = 2048;  // like the device's: an MTU-sized packet after the offset

// Copies batches from one TUN to the other until the source closes.
void Pump(Tun& from, Tun& to, std::atomic<uint64_t>& packets) {
  std::vector<std::vector<uint8_t>> store(from.BatchSize(), std::vector<uint8_t>(kBufSize));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  for (;;) {
    auto n = from.Read(bufs, sizes, kTunOffset);
    if (!n) return;
    std::vector<std::span<uint8_t>> out;
    for (int i = 0; i < *n; ++i) out.push_back(bufs[i].subspan(0, kTunOffset + sizes[i]));
    packets += *n;
    if (!to.Write(out, kTunOffset)) return;
  }
}

// What the device does with a read whose segments are left pending: the segments are cut on
// other threads (odd ones on a second thread here), and one in `drop_every` is let go
// unwritten, as the device lets go of a packet it drops. With `mixed`, every other call takes
// whole packets instead, so that a super-packet begun by one kind of call is ended by the other.
struct PendingCounts {
  std::atomic<uint64_t> pending{0}, pending_late{0}, failed{0};
  std::atomic<bool> late{false};
};

void PumpPending(Tun& from, Tun& to, PendingCounts& counts, uint64_t drop_every, bool mixed) {
  std::vector<std::vector<uint8_t>> store(from.BatchSize(), std::vector<uint8_t>(kBufSize));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  std::vector<PendingPacket> pending(bufs.size());
  uint64_t seen = 0;
  for (uint64_t call = 0;; ++call) {
    const bool whole = mixed && call % 2 == 1;
    auto n = whole ? from.Read(bufs, sizes, kTunOffset)
                   : from.ReadPending(bufs, sizes, pending, kTunOffset);
    if (!n) return;
    if (whole) std::fill(pending.begin(), pending.begin() + *n, PendingPacket{});
    std::vector<bool> keep(*n, true);
    for (int i = 0; i < *n; ++i) {
      if (!pending[i].source) continue;
      counts.pending++;
      if (counts.late.load()) counts.pending_late++;
      if (++seen % drop_every == 0) {
        pending[i].source->Release(pending[i].index);
        pending[i] = {};
        keep[i] = false;
      }
    }
    const auto finish = [&](int parity) {
      for (int i = parity; i < *n; i += 2) {
        if (!pending[i].source) continue;
        if (!pending[i].source->Finish(pending[i].index, bufs[i].subspan(kTunOffset, sizes[i]))) {
          counts.failed++;
          keep[i] = false;
        }
      }
    };
    std::thread odd(finish, 1);
    finish(0);
    odd.join();
    std::vector<std::span<uint8_t>> out;
    for (int i = 0; i < *n; ++i)
      if (keep[i]) out.push_back(bufs[i].subspan(0, kTunOffset + sizes[i]));
    if (!to.Write(out, kTunOffset)) return;
  }
}

class OffloadTunPair : public ::testing::Test {
 protected:
  // The direction a -> b; the other one always copies.
  virtual void PumpAToB() { Pump(*ta_, *tb_, moved_); }

  void SetUp() override {
    if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto a = nt::Netns::Create("tuna");
    auto b = nt::Netns::Create("tunb");
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    ta_ = Make(a_, "100.64.0.1/24");
    tb_ = Make(b_, "100.64.0.2/24");
    ASSERT_TRUE(ta_ && tb_);
    ab_ = std::thread([this] { PumpAToB(); });
    ba_ = std::thread([this] { Pump(*tb_, *ta_, moved_); });
  }

  std::shared_ptr<Tun> Make(const nt::Netns& ns, const std::string& addr) {
    std::shared_ptr<Tun> t;
    {
      nt::ScopedNetns in(ns);
      auto r = CreateOffloadTun("ktun0", 1420);
      EXPECT_TRUE(r) << r.error().what();
      if (!r) return nullptr;
      t = *r;
    }
    EXPECT_TRUE(ns.Ip({"addr", "add", addr, "dev", "ktun0"}));
    EXPECT_TRUE(ns.Ip({"link", "set", "ktun0", "up"}));
    return t;
  }

  void TearDown() override {
    if (ta_) (void)ta_->Close();
    if (tb_) (void)tb_->Close();
    if (ab_.joinable()) ab_.join();
    if (ba_.joinable()) ba_.join();
  }

  nt::Netns a_, b_;
  std::shared_ptr<Tun> ta_, tb_;
  std::thread ab_, ba_;
  std::atomic<uint64_t> moved_{0};
};

TEST_F(OffloadTunPair, ReportsUpAndItsName) {
  auto ev = ta_->Events().TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, TunEvent::kUp);
  EXPECT_EQ(*ta_->Name(), "ktun0");
  EXPECT_EQ(*ta_->MTU(), 1420);
  EXPECT_EQ(ta_->BatchSize(), kOffloadTunBatch);
}

TEST_F(OffloadTunPair, PingAndTcpBothWays) {
  ASSERT_TRUE(nt::Ping(a_, "100.64.0.2", 2));
  for (bool reverse : {false, true}) {
    auto r = nt::Iperf(b_, "100.64.0.2", a_, 2, reverse);
    ASSERT_TRUE(r) << r.error().what();
    std::printf("offload TUN pump %s: %.2f Gbit/s\n", reverse ? "b -> a" : "a -> b",
                r->bits_per_second / 1e9);
    // Without working segmentation and checksums TCP stalls; a loaded machine still gives
    // far more than this.
    EXPECT_GT(r->bits_per_second, 100e6) << (reverse ? "b -> a" : "a -> b");
  }
  EXPECT_GT(moved_.load(), 1000u);
}

class OffloadTunPendingPair : public OffloadTunPair, public ::testing::WithParamInterface<bool> {
 protected:
  void PumpAToB() override { PumpPending(*ta_, *tb_, counts_, 50, GetParam()); }
  PendingCounts counts_;
};

// Segments cut on other threads carry TCP, and every segment let go unwritten gives its read
// back: were one lost, the reads would run out of the buffers that segments are left in
// within a few dozen super-packets and hand out no pending segment any more.
TEST_P(OffloadTunPendingPair, SegmentsCutElsewhereCarryTcpAndDroppedOnesGiveTheirReadBack) {
  ASSERT_TRUE(nt::Ping(a_, "100.64.0.2", 2));
  auto first = nt::Iperf(b_, "100.64.0.2", a_, 2, false);
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_GT(counts_.pending.load(), 1000u) << "super-packets' segments are left pending";
  counts_.late = true;
  auto second = nt::Iperf(b_, "100.64.0.2", a_, 2, false);
  ASSERT_TRUE(second) << second.error().what();
  std::printf("pending segments, one in 50 dropped: %.2f Gbit/s\n", second->bits_per_second / 1e9);
  EXPECT_GT(second->bits_per_second, 50e6);
  EXPECT_GT(counts_.pending_late.load(), 1000u) << "the reads' buffers were not all given back";
  EXPECT_EQ(counts_.failed.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PendingAloneOrMixedWithWholeReads, OffloadTunPendingPair,
                         ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Mixed" : "PendingOnly"; });

TEST(OffloadTun, CloseWakesABlockedReadWithFileAlreadyClosed) {
  if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
  auto ns = nt::Netns::Create("tunc");
  ASSERT_TRUE(ns);
  std::shared_ptr<Tun> t;
  {
    nt::ScopedNetns in(*ns);
    auto r = CreateOffloadTun("ktun0", 1420);
    ASSERT_TRUE(r) << r.error().what();
    t = *r;
  }
  std::vector<uint8_t> buf(kBufSize);
  std::vector<std::span<uint8_t>> bufs = {buf};
  std::vector<size_t> sizes(1);
  std::atomic<bool> done{false};
  base::Error err;
  std::thread reader([&] {
    auto r = t->Read(bufs, sizes, kTunOffset);
    if (!r) err = r.error();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(t->Close());
  reader.join();
  EXPECT_TRUE(err.Is<TunClosedError>());
  EXPECT_EQ(err.message(), kErrFileAlreadyClosed);
  EXPECT_TRUE(t->Close()) << "close is idempotent";
  std::vector<std::span<uint8_t>> wb = {std::span<uint8_t>(buf).subspan(0, kTunOffset + 20)};
  EXPECT_FALSE(t->Write(wb, kTunOffset));
}

TEST(OffloadTun, DeletedInterfaceFailsTheRead) {
  if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
  auto ns = nt::Netns::Create("tund");
  ASSERT_TRUE(ns);
  std::shared_ptr<Tun> t;
  {
    nt::ScopedNetns in(*ns);
    auto r = CreateOffloadTun("ktun0", 1420);
    ASSERT_TRUE(r);
    t = *r;
  }
  std::vector<uint8_t> buf(kBufSize);
  std::vector<std::span<uint8_t>> bufs = {buf};
  std::vector<size_t> sizes(1);
  base::Result<int> r = 0;
  std::thread reader([&] { r = t->Read(bufs, sizes, kTunOffset); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ns->Ip({"link", "del", "ktun0"}));
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is<TunClosedError>()) << "a lost interface is a failure, not our close";
  (void)t->Close();
}

}  // namespace
}  // namespace kelbo::wireguard
