// The segmenting UDP bind between two namespaces: every datagram arrives whole, in order,
// with its sender, whether the receiver coalesces (our offload bind) or not (the plain bind).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "kelbo-engine/wireguard/bind_linux.h"
#include "tests/netns/netns.h"
#include "tests/netns/services.h"
#include "tests/prerequisite.h"

namespace kelbo::wireguard {
namespace {

namespace nt = netns_testing;

using Datagram = std::vector<uint8_t>;

// Sends numbered datagrams through the segmenting bind and compares byte for byte what a second
// bind reads. The number sits in the first four bytes and also shifts the fill pattern, so a
// swapped, cut or merged datagram shows as a mismatch. Each bind is opened inside its own
// namespace, the whole list goes out in one Send, and the receiver is drained while a helper
// thread limits the wait. A separate test covers the firewall mark, a second Open and sending
// after Close.
Datagram Make(size_t size, uint32_t n) {
  Datagram d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(n * 31 + i);
  if (size >= 4) std::memcpy(d.data(), &n, 4);
  return d;
}

class BindPair : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto a = nt::Netns::Create("binda");
    auto b = nt::Netns::Create("bindb");
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(
        nt::ConnectVeth(a_, b_, nt::VethSpec::Addresses("198.51.100.1/24", "198.51.100.2/24")));
  }
  nt::Netns a_, b_;
};

TEST_P(BindPair, EveryDatagramArrivesWholeAndInOrder) {
  const bool receiver_offload = GetParam();
  std::shared_ptr<Bind> tx = NewLinuxBind({.offload = true});
  std::shared_ptr<Bind> rx = NewLinuxBind({.offload = receiver_offload});
  Bind::Opened txo, rxo;
  {
    nt::ScopedNetns in(a_);
    // Port 0 lets the kernel choose; the chosen port comes back in txo.port and is what the
    // receiver must see as the sender's.
    auto o = tx->Open(0);
    ASSERT_TRUE(o) << o.error().what();
    txo = std::move(*o);
  }
  {
    nt::ScopedNetns in(b_);
    auto o = rx->Open(51820);
    ASSERT_TRUE(o) << o.error().what();
    rxo = std::move(*o);
  }
  // Runs of equal sizes with shorter datagrams between, as the device sends them.
  std::vector<Datagram> sent;
  uint32_t n = 0;
  // UDP segmentation needs equal sizes with at most a shorter last one, so the odd datagram (32,
  // 132, up to 532 bytes) can end a run. A run of 70 x 1200 = 84000 bytes exceeds what one UDP
  // send can hold and has to be split. In total 6 x 71 = 426 datagrams are sent.
  for (int run = 0; run < 6; ++run) {
    for (int i = 0; i < 70; ++i) sent.push_back(Make(1200, n++));
    sent.push_back(Make(run * 100 + 32, n++));
  }
  auto ep = tx->ParseEndpoint("198.51.100.2:51820");
  ASSERT_TRUE(ep);
  std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
  ASSERT_TRUE(tx->Send(spans, *ep));

  std::vector<Datagram> got;
  // One slot per datagram, even when the kernel delivers several joined together; 2048 bytes hold
  // the largest, 1200.
  std::vector<std::vector<uint8_t>> store(rx->BatchSize(), std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  std::vector<Endpoint> eps(bufs.size());
  // A lost datagram must fail the test, not hang it.
  std::atomic<bool> finished{false};
  std::thread closer([&] {
    // 300 x 10 ms gives about three seconds. Closing the bind then makes a blocked receive return
    // an error, which ends the loop below.
    for (int i = 0; i < 300 && !finished.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)rx->Close();
  });
  while (got.size() < sent.size()) {
    auto r = rxo.receivers[0](bufs, sizes, eps);
    if (!r) break;
    for (int i = 0; i < *r; ++i) {
      got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
      EXPECT_EQ(eps[i].DstToString(), "198.51.100.1:" + std::to_string(txo.port));
    }
  }
  // The closer notices this within one sleep. It must be joined before the assertions, because a
  // failing one returns and would destroy a running thread.
  finished = true;
  closer.join();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "datagram " << i;
  (void)tx->Close();
}

// The parameter concerns the receiver; the sender offloads in both cases.
INSTANTIATE_TEST_SUITE_P(Receivers, BindPair, ::testing::Bool(), [](const auto& info) {
  return info.param ? "OffloadReceiver" : "PlainReceiver";
});

TEST(OffloadBind, MarksEverySocketAndRefusesASecondOpen) {
  if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
  auto a = nt::Netns::Create("bindm");
  auto b = nt::Netns::Create("bindn");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(
      nt::ConnectVeth(*a, *b, nt::VethSpec::Addresses("198.51.100.1/24", "198.51.100.2/24")));
  auto counter = nt::NftTable::CountMarkedUdp(*a, 30320);
  ASSERT_TRUE(counter);
  auto bind = NewLinuxBind({.offload = true});
  nt::ScopedNetns in(*a);
  // The mark is set before Open, so the sockets must carry it from their first packet.
  ASSERT_TRUE(bind->SetMark(30320));
  ASSERT_TRUE(bind->Open(0));
  EXPECT_FALSE(bind->Open(0));
  std::vector<Datagram> d(10, Datagram(500, 7));
  std::vector<std::span<const uint8_t>> spans(d.begin(), d.end());
  ASSERT_TRUE(bind->Send(spans, *bind->ParseEndpoint("198.51.100.2:9")));
  // Ten equal datagrams may pass the counter as one large packet before segmentation, so one is
  // the least that can be expected.
  EXPECT_GE(*counter->CounterPackets("marked"), 1u);
  EXPECT_EQ(*counter->CounterPackets("marked"), *counter->CounterPackets("udp_out"));
  ASSERT_TRUE(bind->Close());
  EXPECT_FALSE(bind->Send(spans, *bind->ParseEndpoint("198.51.100.2:9")));
}

}  // namespace
}  // namespace kelbo::wireguard
