// The device's insides, shared by device.cpp, peer.cpp, send.cpp and receive.cpp.
//
// Threads: one TUN reader, one reader per bind receive function, a pool of crypto workers,
// handshake workers, the timer thread and a TUN event watcher. A reader encrypts or decrypts
// a read of a few packets itself (nothing is woken, the packet leaves at once) and hands every
// chunk of a larger one to the workers, going back to read while they work: reading, crypto
// and sending then run on several cores at once. Segments of an offloaded TUN read reach the
// workers uncut (Element::pending), so that their copies and checksums run there too. Each
// peer's ordered queues (queues.h) deliver its batches in order from whichever thread
// finishes the batch at the head, so that a packet is not handed between threads more than
// once and a quiet worker pool costs nothing.
//
// Lock order (take only in this order; every other lock is a leaf):
//   Impl::ipc_mu  >  Impl::peers_mu  >  Impl::static_mu  >  Peer::hs_mu  >  Impl::index_mu
//   >  Peer::stage_mu  >  Peer::kp_mu  >  Peer::ep_mu
// No lock is held across crypto of the data path, a bind send or a TUN write.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kelbo-engine/wireguard/allowedips.h"
#include "kelbo-engine/wireguard/channel.h"
#include "kelbo-engine/wireguard/cookie.h"
#include "kelbo-engine/wireguard/device.h"
#include "kelbo-engine/wireguard/keypair.h"
#include "kelbo-engine/wireguard/messages.h"
#include "kelbo-engine/wireguard/noise.h"
#include "kelbo-engine/wireguard/queues.h"
#include "kelbo-engine/wireguard/timer_queue.h"

namespace kelbo::wireguard {

class Peer;

// One packet's buffer. Outbound: the clear packet sits at kTunOffset and `len` is its
// length, then the worker writes the whole message from 0 and `len` becomes its length. A
// packet the TUN read left pending has only its headers there until the worker cuts it out.
// Inbound: the message sits at 0, then the clear packet at kTunOffset.
struct Element {
  std::array<uint8_t, kMaxMessageSize> buf;
  size_t len = 0;
  uint64_t counter = 0;
  Endpoint ep;
  bool ok = false;
  PendingPacket pending;  // outbound only
};

// A whole read of the TUN device or the bind fits one batch: one segmented send and one
// coalesced TUN write per read, where half-size batches cost a third of the throughput.
inline constexpr size_t kMaxBatch = 128;

// Packets of one peer and one keypair: sealed or opened by one thread (a reader or a
// worker), then delivered in order by the peer's ordered queue.
struct Batch {
  std::array<Element*, kMaxBatch> elems{};
  size_t n = 0;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<Peer> peer;
  bool outbound = true;
  std::atomic<uint32_t> done{0};  // set once the crypto is finished (seq_cst: queues.h)
};

// Bounded free lists: the data path allocates nothing per packet once warm.
class ElementPool {
 public:
  explicit ElementPool(size_t max) : max_(max) {}
  // At least one element (blocking until one is free) and up to out.size(); 0 once closed.
  size_t Get(std::span<Element*> out);
  Element* TryGetOne();
  void Put(Element* e);
  void Put(std::span<Element* const> es);
  void Close();

 private:
  std::mutex mu_;  // leaf lock
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Element>> all_;
  std::vector<Element*> free_;
  size_t max_;
  bool closed_ = false;
};

class BatchPool {
 public:
  Batch* Get();
  void Put(Batch* b);

 private:
  std::mutex mu_;  // leaf lock
  std::vector<std::unique_ptr<Batch>> all_;
  std::vector<Batch*> free_;
};

struct HandshakeWork {
  std::array<uint8_t, kMessageInitiationSize> msg{};
  size_t len = 0;
  Endpoint ep;
};

// Per-source limit on handshake work while under load (a token bucket per address).
class RateLimiter {
 public:
  bool Allow(std::span<const uint8_t> addr);

 private:
  struct Entry {
    double tokens = 0;
    std::chrono::steady_clock::time_point last{};
  };
  std::mutex mu_;  // leaf lock
  std::unordered_map<std::string, Entry> table_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
};

struct Device::Impl {
  Impl(std::shared_ptr<Tun> t, std::shared_ptr<Bind> b, Logger l, DeviceOptions o);

  // Shared state.
  std::shared_ptr<Tun> tun;
  std::shared_ptr<Bind> bind;
  Logger log;
  DeviceOptions opts;
  TimerConfig timers;
  // Declared before the peers: their timers live on it.
  std::unique_ptr<TimerQueue> timer_queue;

  std::mutex ipc_mu;  // serialises configuration changes and state changes

  std::shared_mutex peers_mu;                                    // peers and allowed_ips
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers;  // key: raw public key bytes
  std::vector<std::shared_ptr<Peer>> peer_list;                  // the same, in order added
  AllowedIps<Peer> allowed_ips;

  std::shared_mutex static_mu;
  Identity identity;

  std::mutex index_mu;
  std::unordered_map<uint32_t, IndexEntry> index;

  CookieChecker cookie_checker;
  RateLimiter rate_limiter;
  std::atomic<int64_t> under_load_until_ns{0};

  // Network state (guarded by ipc_mu).
  uint16_t listen_port = 0;  // asked for
  uint16_t bound_port = 0;   // actually bound
  uint32_t fwmark = 0;
  bool bind_open = false;
  std::vector<std::thread> receive_threads;

  std::atomic<bool> up{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> no_roaming{false};
  std::atomic<int> mtu{1420};

  ElementPool elements;
  BatchPool batches;
  WorkQueue<Batch> crypto_queue;
  size_t chunk = 64;         // packets per batch handed to a worker
  size_t inline_limit = 16;  // a read of at most this many packets stays with its reader
  Channel<HandshakeWork> handshake_queue;
  std::vector<std::thread> workers;
  std::vector<std::thread> handshake_workers;
  std::thread tun_reader;
  std::thread event_watcher;

  // Closing runs on its own thread, so that the TUN reader can ask for it when the TUN
  // device fails and every other thread can still be joined.
  std::thread closer;
  std::mutex close_mu;  // leaf lock
  std::condition_variable close_cv;
  bool close_requested = false;
  bool close_done = false;
  void RequestClose();
  void CloserLoop();

  // Drop counters.
  struct {
    std::atomic<uint64_t> too_short{0}, unknown_type{0}, bad_mac{0}, handshake_failed{0},
        unknown_receiver{0}, decrypt_failed{0}, replayed{0}, disallowed_source{0}, no_peer{0},
        oversized{0};
  } drops;

  void Verbose(std::string_view s) const {
    if (log.verbose) log.verbose(s);
  }
  void Error(std::string_view s) const {
    if (log.error) log.error(s);
  }

  // device.cpp
  void CloseInternal();
  base::Status OpenBindLocked();
  void CloseBindLocked();
  void RemovePeerLocked(const std::shared_ptr<Peer>& p);
  uint32_t RegisterIndex(IndexEntry e);
  void UnregisterIndex(uint32_t idx);
  bool IsUnderLoad();
  Identity GetIdentity();

  // send.cpp
  void TunReaderLoop();
  void CryptoWorkerLoop();
  // Seals or opens every packet of the batch.
  void Crypt(Batch& b);
  // Crypto of one peer's batches, already in its ordered queue: the first here, the rest
  // on the workers; each finished batch is delivered through the peer's queue.
  void Process(std::span<Batch* const> bs);
  // Marks the batch finished and delivers what is ready.
  static void Finish(Batch* b);

  // receive.cpp
  void ReceiveLoop(const ReceiveFunc& fn);
  void HandshakeWorkerLoop();
  void HandleHandshake(HandshakeWork& w);
};

// Sends datagrams to the peer's current endpoint; false when there is none or the send failed.
bool SendToPeer(Peer& peer, std::span<const std::span<const uint8_t>> bufs);

}  // namespace kelbo::wireguard
