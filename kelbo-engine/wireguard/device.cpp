/*
 * Runs the life of a tunnel device: it starts the threads, hands out pooled packet buffers,
 * applies and reports configuration, and tears everything down in order. Worker, TUN and closer
 * threads start in Create, while receive threads exist only as long as the UDP bind is open.
 * Configuration and state changes take ipc_mu first, then peers_mu, then static_mu or a peer's own
 * locks. Work that calls into peers, such as stopping them or sending keepalives, is mostly
 * collected under the locks and done after peers_mu is released. Closing is a request to the
 * closer thread, which alone joins the others.
 */
#include "kelbo-engine/wireguard/device.h"

#include <cerrno>

#include "kelbo-engine/wireguard/peer.h"
#include "kelbo-engine/wireguard/uapi.h"

namespace kelbo::wireguard {
namespace {

constexpr size_t kMaxElements = 1024;  // in flight per device; bounds memory
constexpr size_t kHandshakeQueueSize = 1024;
constexpr int kHandshakeWorkers = 2;

// The errno value travels as the error's detail, so a caller can answer with the number while the
// text stays readable.
base::Error IpcFail(int errno_value, std::string text) {
  return base::Error::With(IpcError{errno_value}, std::move(text));
}

}  // namespace

// ---- pools ---------------------------------------------------------------------------

size_t ElementPool::Get(std::span<Element*> out) {
  std::unique_lock lk(mu_);
  // Waits until at least one element can be had, then takes what is there without waiting for the
  // rest. With 3 free and 1020 of 1024 allocated, a request for 128 returns 7: the 3 free ones and
  // 4 new ones. For a non-empty request, 0 means the pool was closed.
  cv_.wait(lk, [&] { return closed_ || !free_.empty() || all_.size() < max_; });
  if (closed_) return 0;
  size_t n = 0;
  while (n < out.size()) {
    if (!free_.empty()) {
      out[n++] = free_.back();
      free_.pop_back();
    } else if (all_.size() < max_) {
      all_.push_back(std::make_unique<Element>());
      out[n++] = all_.back().get();
    } else {
      break;
    }
  }
  return n;
}

// Unlike Get, this does not wait for an element to come back: nullptr means all are out, and the
// caller has to cope without one.
Element* ElementPool::TryGetOne() {
  std::lock_guard lk(mu_);
  if (!free_.empty()) {
    Element* e = free_.back();
    free_.pop_back();
    return e;
  }
  if (all_.size() < max_) {
    all_.push_back(std::make_unique<Element>());
    return all_.back().get();
  }
  return nullptr;
}

namespace {

// A packet never sealed (dropped, or the device closing) lets go of the read it was left in.
void ReleasePending(Element* e) {
  if (e->pending.source) {
    e->pending.source->Release(e->pending.index);
    // Cleared so that a second pass over the same element does not release the read twice.
    e->pending = {};
  }
}

}  // namespace

// The pending read is released before the lock is taken, so the source's code does not run under
// mu_. One element can serve one waiter, so one is woken.
void ElementPool::Put(Element* e) {
  ReleasePending(e);
  std::lock_guard lk(mu_);
  free_.push_back(e);
  cv_.notify_one();
}

void ElementPool::Put(std::span<Element* const> es) {
  if (es.empty()) return;
  for (Element* e : es) ReleasePending(e);
  std::lock_guard lk(mu_);
  free_.insert(free_.end(), es.begin(), es.end());
  // Several elements may satisfy several waiting callers, so all are woken and recheck the
  // condition.
  cv_.notify_all();
}

// Wakes the callers blocked in Get, which then return 0. Elements still in use stay owned by the
// pool and can be put back afterwards.
void ElementPool::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Has no upper limit and does not wait for a batch: when none is free, a new one is allocated and
// kept by the pool.
Batch* BatchPool::Get() {
  std::lock_guard lk(mu_);
  if (!free_.empty()) {
    Batch* b = free_.back();
    free_.pop_back();
    return b;
  }
  all_.push_back(std::make_unique<Batch>());
  return all_.back().get();
}

// The references are dropped here and not at the next use, or an idle batch would keep a removed
// peer and its keys alive. The relaxed store is enough because the mutex orders it before the next
// Get.
void BatchPool::Put(Batch* b) {
  b->n = 0;
  b->keypair.reset();
  b->peer.reset();
  b->done.store(0, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  free_.push_back(b);
}

// A token bucket per source address. A new source may send 5 packets at once, the sixth is
// refused, and one more is allowed for each 50 ms that pass.
bool RateLimiter::Allow(std::span<const uint8_t> addr) {
  constexpr double kPacketsPerSecond = 20;
  constexpr double kBurst = 5;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  // Idle entries are swept at most once a second to bound the table. A bucket refills fully in 250
  // ms, so one idle for over a second is full and forgetting it changes no answer.
  if (now - last_sweep_ > std::chrono::seconds(1)) {
    std::erase_if(table_,
                  [&](const auto& kv) { return now - kv.second.last > std::chrono::seconds(1); });
    last_sweep_ = now;
  }
  const std::string key(addr.begin(), addr.end());
  auto [it, fresh] = table_.try_emplace(key);
  Entry& e = it->second;
  if (fresh) {
    e.tokens = kBurst - 1;
    e.last = now;
    return true;
  }
  const double elapsed = std::chrono::duration<double>(now - e.last).count();
  // The time moves on even when the packet is refused. Nothing is lost, since the fraction earned
  // so far is kept in tokens.
  e.last = now;
  e.tokens = std::min(kBurst, e.tokens + elapsed * kPacketsPerSecond);
  if (e.tokens < 1) return false;
  e.tokens -= 1;
  return true;
}

// ---- device --------------------------------------------------------------------------

Device::Impl::Impl(std::shared_ptr<Tun> t, std::shared_ptr<Bind> b, Logger l, DeviceOptions o)
    : tun(std::move(t)),
      bind(std::move(b)),
      log(std::move(l)),
      opts(o),
      timers(o.timers),
      timer_queue(std::make_unique<TimerQueue>()),
      cookie_checker(&timers),
      elements(kMaxElements),
      handshake_queue(kHandshakeQueueSize) {}

base::Result<std::unique_ptr<Device>> Device::Create(std::shared_ptr<Tun> tun,
                                                     std::shared_ptr<Bind> bind, Logger log,
                                                     DeviceOptions opts) {
  if (!tun || !bind) return base::Fail("wireguard: a device needs a TUN device and a bind");
  auto impl = std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(log), opts);
  // The threads hold this plain pointer. It stays valid when the unique_ptr moves into the Device,
  // and the destructor waits for the threads before the Impl goes away.
  Impl* d = impl.get();
  if (auto mtu = d->tun->MTU(); mtu && *mtu > 0) d->mtu.store(*mtu);
  int workers = opts.crypto_workers;
  // hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into one
  // worker. A positive count from the options is taken as it is, without the cap of 8.
  if (workers <= 0)
    workers = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
  for (int i = 0; i < workers; ++i) d->workers.emplace_back([d] { d->CryptoWorkerLoop(); });
  for (int i = 0; i < kHandshakeWorkers; ++i)
    d->handshake_workers.emplace_back([d] { d->HandshakeWorkerLoop(); });
  d->closer = std::thread([d] { d->CloserLoop(); });
  d->tun_reader = std::thread([d] { d->TunReaderLoop(); });
  d->event_watcher = std::thread([d] {
    // Ends when the event channel has nothing more to give, which the closer relies on when it
    // joins this thread after closing the TUN. A failed or non-positive MTU reading keeps the last
    // good value.
    while (auto ev = d->tun->Events().Receive()) {
      if (*ev == TunEvent::kMtuUpdate) {
        if (auto m = d->tun->MTU(); m && *m > 0) d->mtu.store(*m);
      }
      // Up and down follow the interface only through Up()/Down(): the engine brings the
      // device up itself, and a throwaway device's TUN reports itself up at once anyway.
    }
  });
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Device::~Device() {
  Close();
  // Close returns once close_done is set, but the closer thread still holds locks inside the Impl
  // at that moment. The join keeps the Impl alive until it has let go of them.
  if (impl_->closer.joinable()) impl_->closer.join();
}

// Returns a copy, so the caller works with a matching private and public key even if the
// configuration changes right after.
Identity Device::Impl::GetIdentity() {
  std::shared_lock lk(static_mu);
  return identity;
}

uint32_t Device::Impl::RegisterIndex(IndexEntry e) {
  std::lock_guard lk(index_mu);
  // Draws random indices until one is non-zero and unused. The lock spans the check and the
  // insertion, so two callers cannot end up with the same index.
  for (;;) {
    uint32_t idx = 0;
    RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&idx), sizeof idx));
    if (idx == 0 || index.contains(idx)) continue;
    index.emplace(idx, std::move(e));
    return idx;
  }
}

void Device::Impl::UnregisterIndex(uint32_t idx) {
  std::lock_guard lk(index_mu);
  index.erase(idx);
}

// Load is noticed when the handshake queue is an eighth full, 128 of 1024 entries, and then holds
// for under_load_after_time after the last such reading. Without the hold, the answer would flip
// as the queue drains.
bool Device::Impl::IsUnderLoad() {
  if (opts.always_under_load) return true;
  const int64_t now = SteadyNowNs();
  if (handshake_queue.Size() >= handshake_queue.Capacity() / 8) {
    under_load_until_ns.store(now + timers.under_load_after_time.count());
    return true;
  }
  return now < under_load_until_ns.load();
}

// Needs ipc_mu held and the bind closed. The mark is set before any receive thread starts, so on
// failure closing the bind is enough and there is nothing to join.
base::Status Device::Impl::OpenBindLocked() {
  auto opened = bind->Open(listen_port);
  if (!opened) return base::Fail(opened.error().Wrap("wireguard: opening the UDP sockets"));
  if (fwmark != 0) {
    if (auto st = bind->SetMark(fwmark); !st) {
      bind->Close();
      return base::Fail(st.error().Wrap("wireguard: setting the firewall mark"));
    }
  }
  bound_port = opened->port;
  bind_open = true;
  for (auto& fn : opened->receivers) {
    receive_threads.emplace_back([this, fn = std::move(fn)] { ReceiveLoop(fn); });
  }
  return {};
}

// Closing comes first because it is what ends the blocked receivers; joining first would wait
// forever. The caller holds ipc_mu, so a receive thread must never wait for that lock.
void Device::Impl::CloseBindLocked() {
  bind->Close();
  for (auto& t : receive_threads) t.join();
  receive_threads.clear();
  bind_open = false;
}

// Needs peers_mu held exclusively. `p` must not refer into peers or peer_list, as the erasures
// would destroy it during the call. The peer is not stopped here: callers collect it and call Stop
// once peers_mu is free.
void Device::Impl::RemovePeerLocked(const std::shared_ptr<Peer>& p) {
  allowed_ips.RemoveOwner(p.get());
  peers.erase(KeyString(p->public_key));
  std::erase(peer_list, p);
}

// Sets a flag and returns without joining anything, so the device's own threads may call it, and
// repeated calls do no harm.
void Device::Impl::RequestClose() {
  std::lock_guard lk(close_mu);
  close_requested = true;
  close_cv.notify_all();
}

void Device::Impl::CloserLoop() {
  {
    std::unique_lock lk(close_mu);
    close_cv.wait(lk, [&] { return close_requested; });
  }
  // Held to the end: a configuration call already running finishes first, and later ones wait and
  // then find the device closed.
  std::lock_guard ipc(ipc_mu);
  up.store(false);
  closed.store(true);
  // The TUN reader may be blocked on the device or on an empty element pool, so both are closed
  // before it is joined.
  tun->Close();
  elements.Close();
  if (tun_reader.joinable()) tun_reader.join();
  if (event_watcher.joinable()) event_watcher.join();
  CloseBindLocked();
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::unique_lock pl(peers_mu);
    all = peer_list;
    allowed_ips.Clear();
    peers.clear();
    peer_list.clear();
  }
  // Stop runs on a private list without peers_mu. The tables are already empty, so no lookup can
  // find these peers any more.
  for (auto& p : all) p->Stop();
  // The TUN reader and the receive threads are gone by now. Each queue is closed before its
  // workers are joined, since the close is what lets their loops end.
  handshake_queue.Close();
  for (auto& t : handshake_workers) t.join();
  crypto_queue.Close();
  for (auto& t : workers) t.join();
  {
    std::lock_guard il(index_mu);
    index.clear();
  }
  all.clear();
  timer_queue->Stop();
  {
    std::unique_lock sl(static_mu);
    Wipe(identity.private_key);
  }
  // The last step, so whoever sees close_done knows that the threads are joined and the private
  // key is wiped.
  std::lock_guard lk(close_mu);
  close_done = true;
  close_cv.notify_all();
}

// Must not be called from a thread the closer joins, nor with ipc_mu held: each would wait for the
// other.
void Device::Impl::CloseInternal() {
  RequestClose();
  std::unique_lock lk(close_mu);
  close_cv.wait(lk, [&] { return close_done; });
}

void Device::Close() { impl_->CloseInternal(); }

bool Device::IsClosed() const { return impl_->closed.load(); }

// Waits for a close that something else asks for; it does not start one.
void Device::Wait() {
  std::unique_lock lk(impl_->close_mu);
  impl_->close_cv.wait(lk, [&] { return impl_->close_done; });
}

bool Device::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(impl_->close_mu);
  return impl_->close_cv.wait_for(lk, d, [&] { return impl_->close_done; });
}

base::Status Device::Up() {
  Impl& d = *impl_;
  std::vector<std::shared_ptr<Peer>> keepalive;
  {
    std::lock_guard lk(d.ipc_mu);
    if (d.closed.load()) return base::Fail("wireguard: device closed");
    if (d.up.load()) return {};
    if (!d.bind_open) {
      if (auto st = d.OpenBindLocked(); !st) return st;
    }
    d.up.store(true);
    std::shared_lock pl(d.peers_mu);
    for (auto& p : d.peer_list) {
      if (p->persistent_keepalive.load() > 0) keepalive.push_back(p);
    }
  }
  // Sent from a copied list after both locks are released, so sending cannot block on them or hold
  // up other callers.
  for (auto& p : keepalive) p->SendKeepalive();
  return {};
}

base::Status Device::Down() {
  Impl& d = *impl_;
  std::lock_guard lk(d.ipc_mu);
  if (d.closed.load()) return base::Fail("wireguard: device closed");
  // The exchange makes a repeated Down a successful no-op. Peers stay configured, with their
  // timers removed before their state is flushed, so a later Up can start them again.
  if (!d.up.exchange(false)) return {};
  d.CloseBindLocked();
  std::shared_lock pl(d.peers_mu);
  for (auto& p : d.peer_list) {
    p->retransmit_handshake_timer.Del();
    p->send_keepalive_timer.Del();
    p->new_handshake_timer.Del();
    p->persistent_keepalive_timer.Del();
    p->ZeroAndFlushAll();
  }
  return {};
}

base::Status Device::BindUpdate() {
  Impl& d = *impl_;
  std::lock_guard lk(d.ipc_mu);
  if (d.closed.load()) return base::Fail("wireguard: device closed");
  if (!d.up.load()) return {};
  d.CloseBindLocked();
  if (auto st = d.OpenBindLocked(); !st) return st;
  std::shared_lock pl(d.peers_mu);
  for (auto& p : d.peer_list) {
    std::lock_guard el(p->ep_mu);
    // The remembered source belongs to the sockets just closed, so it is dropped for each peer.
    p->endpoint.ClearSrc();
  }
  return {};
}

void Device::SendKeepalivesToPeersWithCurrentKeypair() {
  Impl& d = *impl_;
  if (!d.up.load()) return;
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock pl(d.peers_mu);
    list = d.peer_list;
  }
  for (auto& p : list) {
    bool has_current = false;
    {
      std::lock_guard kl(p->kp_mu);
      // A keypair past reject_after_time does not count as a session. The lock ends with this
      // block, so it is not held while sending.
      has_current = p->current && std::chrono::steady_clock::now() - p->current->created <
                                      d.timers.reject_after_time;
    }
    if (has_current) p->SendKeepalive();
  }
}

void Device::DisableSomeRoamingForBrokenMobileSemantics() { impl_->no_roaming.store(true); }

DropCounters Device::Drops() const {
  const auto& c = impl_->drops;
  // Filled by position, so the order must follow the members of DropCounters. Each counter is read
  // on its own, and the set is not one snapshot under traffic.
  return DropCounters{c.too_short.load(),        c.unknown_type.load(),
                      c.bad_mac.load(),          c.handshake_failed.load(),
                      c.unknown_receiver.load(), c.decrypt_failed.load(),
                      c.replayed.load(),         c.disallowed_source.load(),
                      c.no_peer.load(),          c.oversized.load()};
}

base::Status Device::IpcSet(std::string_view text) {
  auto plan = ParseSet(text);
  if (!plan) return std::unexpected(plan.error());
  Impl& d = *impl_;
  std::lock_guard lk(d.ipc_mu);
  if (d.closed.load()) return std::unexpected(IpcFail(EIO, "uapi: device closed"));

  // The port first: it is the one change that can fail, and then nothing else changes.
  if (plan->listen_port && *plan->listen_port != d.listen_port) {
    const uint16_t old = d.listen_port;
    d.listen_port = *plan->listen_port;
    if (d.bind_open) {
      // The sockets must close before the new port can be tried. If that fails, the old port is
      // restored and reopened, and the caller gets EADDRINUSE whatever the cause was. With the
      // bind closed, the port is just kept for the next open.
      d.CloseBindLocked();
      if (auto st = d.OpenBindLocked(); !st) {
        d.listen_port = old;
        if (auto again = d.OpenBindLocked(); !again) d.Error(again.error().message());
        return std::unexpected(IpcFail(EADDRINUSE, "uapi: listen_port: " + st.error().message()));
      }
    }
  }
  if (plan->fwmark && *plan->fwmark != d.fwmark) {
    // A failure is logged and does not fail the call. The value is kept and applied at the next
    // open. Zero is passed on here too, because the open sockets may still carry the previous
    // mark.
    d.fwmark = *plan->fwmark;
    if (d.bind_open) {
      if (auto st = d.bind->SetMark(d.fwmark); !st)
        d.Error("uapi: fwmark: " + st.error().message());
    }
  }

  std::vector<std::shared_ptr<Peer>> removed, keepalive;
  {
    std::unique_lock pl(d.peers_mu);
    if (plan->private_key) {
      std::unique_lock sl(d.static_mu);
      const Key& k = *plan->private_key;
      // Setting the same key again skips all of this, so no peer is touched.
      if (!Equal(k, d.identity.private_key)) {
        d.identity.private_key = k;
        d.identity.public_key = IsZero(k) ? Key{} : PublicFromPrivate(k);
        d.cookie_checker.Init(d.identity.public_key);
        // Loops over a copy because RemovePeerLocked erases from peer_list. The remaining peers
        // get their precomputed values renewed, as these depend on the interface's key.
        for (auto& p : std::vector(d.peer_list)) {
          if (d.identity.Valid() && Equal(p->public_key, d.identity.public_key)) {
            d.RemovePeerLocked(p);
            removed.push_back(p);
            continue;
          }
          std::lock_guard hl(p->hs_mu);
          Precompute(p->hs, d.identity);
        }
      }
    }
    const Identity id = d.identity;  // peers_mu held: no one changes it
    // A peer listed again in the same text gets a new Peer object below and does not keep the old
    // one's session.
    if (plan->replace_peers) {
      for (auto& p : d.peer_list) {
        d.allowed_ips.RemoveOwner(p.get());
        removed.push_back(p);
      }
      d.peers.clear();
      d.peer_list.clear();
    }
    for (PeerSet& ps : plan->peers) {
      auto it = d.peers.find(KeyString(ps.public_key));
      std::shared_ptr<Peer> p = it == d.peers.end() ? nullptr : it->second;
      // Removal wins over the other settings in the same entry, and removing an unknown peer is
      // not an error.
      if (ps.remove) {
        if (p) {
          d.RemovePeerLocked(p);
          removed.push_back(p);
        }
        continue;
      }
      if (!p) {
        if (ps.update_only) continue;
        if (id.Valid() && Equal(ps.public_key, id.public_key)) {
          d.Verbose("uapi: ignoring a peer with the interface's own public key");
          continue;
        }
        p = std::make_shared<Peer>(d, ps.public_key);
        {
          std::lock_guard hl(p->hs_mu);
          Precompute(p->hs, id);
        }
        d.peers.emplace(KeyString(ps.public_key), p);
        d.peer_list.push_back(p);
      }
      if (ps.preshared_key) {
        std::lock_guard hl(p->hs_mu);
        p->hs.preshared_key = *ps.preshared_key;
      }
      if (ps.endpoint) {
        std::lock_guard el(p->ep_mu);
        p->endpoint = *ps.endpoint;
      }
      // The old prefixes go before the new ones are inserted, or the new ones would be removed as
      // well.
      if (ps.replace_allowed_ips) d.allowed_ips.RemoveOwner(p.get());
      for (const Prefix& pre : ps.allowed_ips) d.allowed_ips.Insert(pre, p.get());
      if (ps.persistent_keepalive) {
        p->persistent_keepalive.store(*ps.persistent_keepalive);
        if (*ps.persistent_keepalive > 0 && d.up.load()) keepalive.push_back(p);
      }
    }
  }
  // peers_mu is released by now, so stopping peers does not hold up lookups. ipc_mu is still held,
  // which keeps other configuration calls out until it is done.
  for (auto& p : removed) p->Stop();
  removed.clear();
  for (auto& p : keepalive) p->SendKeepalive();
  return {};
}

base::Result<std::string> Device::IpcGet() {
  Impl& d = *impl_;
  DeviceStatus st;
  {
    std::lock_guard lk(d.ipc_mu);
    if (d.closed.load()) return std::unexpected(IpcFail(EIO, "uapi: device closed"));
    // While the bind is open this is the port it reported, which may differ from the configured
    // one.
    st.listen_port = d.bind_open ? d.bound_port : d.listen_port;
    st.fwmark = d.fwmark;
    std::shared_lock pl(d.peers_mu);
    {
      std::shared_lock sl(d.static_mu);
      if (d.identity.Valid()) st.private_key = d.identity.private_key;
    }
    for (auto& p : d.peer_list) {
      PeerStatus ps;
      ps.public_key = p->public_key;
      {
        std::lock_guard hl(p->hs_mu);
        ps.preshared_key = p->hs.preshared_key;
      }
      {
        std::lock_guard el(p->ep_mu);
        if (p->endpoint.Valid()) ps.endpoint = p->endpoint.DstToString();
      }
      // One stored value is split in two: 5'000'000'007 gives 5 seconds and 7 nanoseconds. Loading
      // it once keeps both halves from the same handshake.
      const int64_t ns = p->last_handshake_unix_ns.load();
      ps.last_handshake_sec = ns / 1'000'000'000;
      ps.last_handshake_nsec = ns % 1'000'000'000;
      ps.tx_bytes = p->tx_bytes.load();
      ps.rx_bytes = p->rx_bytes.load();
      ps.persistent_keepalive = p->persistent_keepalive.load();
      ps.allowed_ips = d.allowed_ips.PrefixesOf(p.get());
      st.peers.push_back(std::move(ps));
    }
  }
  // Formatted from copies after the locks are released. The copied keys are then wiped, but the
  // returned text is left as it is, so the caller has to treat it as secret.
  std::string out = FormatGet(st);
  if (st.private_key) Wipe(*st.private_key);
  for (auto& p : st.peers) Wipe(p.preshared_key);
  return out;
}

}  // namespace kelbo::wireguard
