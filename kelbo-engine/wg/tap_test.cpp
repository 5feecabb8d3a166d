/*
 * Exercises the tap around a fake TUN device whose reads come from a channel and whose writes are
 * recorded. The tests cover batches and injected packets on the read side, the capture on the
 * write side, and a Close that has to end a waiting Read. A real pump thread runs in each test,
 * and it stays blocked in the fake's Read until a batch is sent or the channel is closed.
 */
#include "kelbo-engine/wg/tap.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelbo::wg {
namespace {

using Bytes = std::vector<uint8_t>;

// A TUN double: reads hand out queued batches, writes are recorded.
class FakeTun final : public wireguard::Tun {
 public:
  wireguard::Channel<std::vector<Bytes>> to_read{4};
  std::mutex mu;
  std::vector<Bytes> written;
  std::atomic<bool> closed{false};

  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    auto batch = to_read.Receive();
    if (!batch) return std::unexpected(wireguard::TunClosed());
    int n = 0;
    for (auto& p : *batch) {
      // The packet starts at offset, which leaves the headroom before it untouched, as the tap
      // expects.
      std::copy(p.begin(), p.end(), bufs[n].begin() + offset);
      sizes[n++] = p.size();
    }
    return n;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lk(mu);
    // Records the packet without its headroom, so tests compare packet bytes alone.
    for (auto& b : bufs) written.emplace_back(b.begin() + offset, b.end());
    return static_cast<int>(bufs.size());
  }
  int BatchSize() const override { return 4; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("fake0"); }
  wireguard::Channel<wireguard::TunEvent>& Events() override { return events; }
  base::Status Close() override {
    closed = true;
    // Ends a Receive in progress, so that the tap's pump thread can finish and be joined.
    to_read.Close();
    events.Close();
    return {};
  }
  wireguard::Channel<wireguard::TunEvent> events{1};
};

// Four read buffers with spans over them. store must stay declared before bufs, because the spans
// are built from it, and a copied Reader would still point into the first one's store.
struct Reader {
  std::vector<Bytes> store = std::vector<Bytes>(4, Bytes(2048));
  std::vector<std::span<uint8_t>> bufs{store.begin(), store.end()};
  std::vector<size_t> sizes = std::vector<size_t>(4);
  Bytes Packet(int i) const {
    return Bytes(store[i].begin() + wireguard::kTunOffset,
                 store[i].begin() + wireguard::kTunOffset + sizes[i]);
  }
};

TEST(Tap, PassesBatchesThroughAndDeliversInjectedPackets) {
  auto fake = std::make_shared<FakeTun>();
  auto t = newTap(fake);
  EXPECT_EQ(t->BatchSize(), 4);
  EXPECT_EQ(*t->Name(), "fake0");
  fake->to_read.Send({Bytes{1, 2, 3}, Bytes{4, 5}});
  Reader r;
  auto n = t->Read(r.bufs, r.sizes, wireguard::kTunOffset);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 2);
  EXPECT_EQ(r.Packet(0), (Bytes{1, 2, 3}));
  EXPECT_EQ(r.Packet(1), (Bytes{4, 5}));

  // Nothing reads during the loop, so the queue fills to its capacity of 8 and the next packet is
  // refused.
  for (uint8_t i = 0; i < kInjectCapacity; ++i) EXPECT_TRUE(t->Inject(Bytes{9, i}));
  EXPECT_FALSE(t->Inject(Bytes{9, 99})) << "a full queue drops";
  n = t->Read(r.bufs, r.sizes, wireguard::kTunOffset);
  ASSERT_TRUE(n);
  // One injected packet per Read, the oldest first, though seven more are queued.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(r.Packet(0), (Bytes{9, 0}));
  (void)t->Close();
}

TEST(Tap, CaptureTakesMatchingPacketsAndWritesTheRest) {
  auto fake = std::make_shared<FakeTun>();
  auto t = newTap(fake);
  Bytes storage[3] = {Bytes(16, 0), Bytes(16, 0), Bytes(16, 0)};
  // Each buffer holds 16 bytes of headroom and then a two-byte packet: its index and 7.
  for (int i = 0; i < 3; ++i) storage[i].insert(storage[i].end(), {static_cast<uint8_t>(i), 7});
  std::vector<std::span<uint8_t>> bufs(std::begin(storage), std::end(storage));

  ASSERT_EQ(*t->Write(bufs, 16), 3);
  EXPECT_EQ(fake->written.size(), 3u) << "no capture: everything reaches the TUN device";

  auto cap = std::make_shared<capture>();
  // The match sees the packet without headroom, so p[0] is the index.
  cap->match = [](std::span<const uint8_t> p) { return p[0] == 1; };
  t->SetCapture(cap);
  fake->written.clear();
  ASSERT_EQ(*t->Write(bufs, 16), 3) << "the whole batch counts as written";
  EXPECT_EQ(fake->written, (std::vector<Bytes>{{0, 7}, {2, 7}}));
  auto got = cap->got.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{1, 7}));
  // Each write offers one matching packet to the emptied channel: six offers, four kept, two
  // dropped.
  for (size_t i = 0; i < kCaptureCapacity + 2; ++i) ASSERT_TRUE(t->Write(bufs, 16));
  EXPECT_EQ(cap->got.Size(), kCaptureCapacity) << "a full capture drops without blocking";

  t->SetCapture(nullptr);
  fake->written.clear();
  ASSERT_TRUE(t->Write(bufs, 16));
  EXPECT_EQ(fake->written.size(), 3u);
  (void)t->Close();
}

TEST(Tap, CloseWakesAWaitingReadWithFileAlreadyClosed) {
  auto fake = std::make_shared<FakeTun>();
  auto t = newTap(fake);
  Reader r;
  base::Result<int> res = 0;
  std::thread reader([&] { res = t->Read(r.bufs, r.sizes, wireguard::kTunOffset); });
  // Gives the reader time to start waiting. If Close came first, Read would still return the same
  // error.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(t->Close());
  // Joined before res is looked at, because the reader thread writes it.
  reader.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "file already closed");
  EXPECT_TRUE(fake->closed.load()) << "closing the tap closes the wrapped device";
  EXPECT_FALSE(t->Inject(Bytes{1}));
}

}  // namespace
}  // namespace kelbo::wg
