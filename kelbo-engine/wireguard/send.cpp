// The outbound path: TUN reader -> peer's staging -> (nonce, queue in order) -> crypto
// workers -> the peer's sequential sender -> bind. Handshake messages we originate.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "kelbo-engine/wireguard/peer.h"

namespace kelbo::wireguard {
namespace {

constexpr size_t kMaxStaged = 512;

bool IsFatalTunError(const base::Error& e) { return !e.Is<TooManySegmentsError>(); }

}  // namespace

// Copies the endpoint so that ep_mu is not held during the send. Returns false when no endpoint is
// known or the send fails; nothing is queued for another try.
bool SendToPeer(Peer& peer, std::span<const std::span<const uint8_t>> bufs) {
  Endpoint ep;
  {
    std::lock_guard el(peer.ep_mu);
    ep = peer.endpoint;
  }
  if (!ep.Valid()) return false;
  auto st = peer.dev.bind->Send(bufs, ep);
  if (!st) {
    peer.dev.Verbose(PeerName(peer) + " - Failed to send data packets: " + st.error().message());
    return false;
  }
  return true;
}

// Stages all packets of a read before sending any, so that each peer's share goes out in large
// batches. An element ends in a peer's staging queue or back in the pool.
void Device::Impl::TunReaderLoop() {
  const size_t batch = static_cast<size_t>(std::max(1, tun->BatchSize()));
  std::vector<Element*> elems(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<PendingPacket> pending(batch);
  // Raw pointers per packet; `touched` owns each peer of the read once (it is taken while
  // peers_mu still keeps the peer in the device).
  std::vector<Peer*> targets(batch);
  std::vector<std::shared_ptr<Peer>> touched;
  while (!closed.load()) {
    const size_t n = elements.Get(elems);
    if (n == 0) return;
    for (size_t i = 0; i < n; ++i) {
      // Leave room for the tag so that a worker can seal in place.
      bufs[i] = std::span<uint8_t>(elems[i]->buf.data(), kMaxMessageSize - kAeadTagSize);
    }
    auto r = tun->ReadPending(std::span(bufs.data(), n), sizes, pending, kTunOffset);
    if (!r) {
      elements.Put(std::span<Element* const>(elems.data(), n));
      if (!IsFatalTunError(r.error())) continue;
      if (!closed.load()) {
        Error("Failed to read packet from TUN device: " + r.error().message());
        RequestClose();
      }
      return;
    }
    const size_t count = std::min(static_cast<size_t>(*r), n);
    {
      std::shared_lock pl(peers_mu);
      for (size_t i = 0; i < count; ++i) {
        targets[i] = nullptr;
        const size_t len = sizes[i];
        const uint8_t* pkt = elems[i]->buf.data() + kTunOffset;
        elems[i]->len = len;
        elems[i]->pending = pending[i];
        if (len > kMaxContentSize) {
          drops.oversized.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        Peer* p = nullptr;
        // The route is chosen by destination, at byte 16 of an IPv4 header and 24 of an IPv6 one;
        // DeliverInbound checks the source instead.
        if (len >= 20 && (pkt[0] >> 4) == 4) {
          p = allowed_ips.Lookup(4, pkt + 16);
        } else if (len >= 40 && (pkt[0] >> 4) == 6) {
          p = allowed_ips.Lookup(6, pkt + 24);
        } else {
          drops.too_short.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (!p) {
          drops.no_peer.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        targets[i] = p;
        if (std::none_of(touched.begin(), touched.end(),
                         [p](const auto& t) { return t.get() == p; }))
          touched.push_back(p->shared_from_this());
      }
    }
    for (size_t i = 0; i < count;) {
      if (!targets[i]) {
        elements.Put(elems[i]);
        ++i;
        continue;
      }
      // Targets A, A, B, A are staged in three calls, which keeps each peer's packets in read
      // order.
      size_t j = i + 1;
      while (j < count && targets[j] == targets[i]) ++j;
      targets[i]->StagePackets(std::span(elems.data() + i, j - i));
      i = j;
    }
    if (count < n) elements.Put(std::span<Element* const>(elems.data() + count, n - count));
    for (auto& p : touched) p->SendStagedPackets();
    touched.clear();
  }
}

// Takes over the elements. With 500 staged, 20 more make 520, so the 8 oldest are dropped and
// returned to the pool after the lock is let go.
void Peer::StagePackets(std::span<Element*> elems) {
  std::vector<Element*> overflow;
  {
    std::lock_guard sl(stage_mu);
    for (Element* e : elems) staged.push_back(e);
    while (staged.size() > kMaxStaged) {
      overflow.push_back(staged.front());
      staged.pop_front();
    }
  }
  dev.elements.Put(overflow);
}

// Anything already staged serves as the keepalive, so an empty element is added only when the
// queue is empty. It is skipped when the pool has none to give.
void Peer::SendKeepalive() {
  if (stopped.load()) return;
  {
    std::lock_guard sl(stage_mu);
    if (staged.empty()) {
      Element* e = dev.elements.TryGetOne();
      if (!e) return;
      e->len = 0;
      staged.push_back(e);
    }
  }
  SendStagedPackets();
}

// Gives staged packets their nonces under the current keypair, and asks for a handshake when that
// keypair is missing, worn out or due for renewal. Packets that cannot go yet stay staged for a
// later call.
void Peer::SendStagedPackets() {
  if (!dev.up.load() || stopped.load()) return;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard kl(kp_mu);
    kp = current;
  }
  const auto now = std::chrono::steady_clock::now();
  const TimerConfig& t = dev.timers;
  bool need_handshake = false;
  uint64_t last_nonce = 0;
  std::shared_ptr<Peer> self = shared_from_this();
  for (;;) {
    // Nonces are taken and the batches queued under stage_mu, so that the ordered queue
    // holds them in nonce order whichever thread sends; the crypto runs after it is let go.
    std::array<Batch*, 16> made;
    size_t nb = 0;
    {
      std::lock_guard sl(stage_mu);
      if (staged.empty()) break;
      if (!kp || now - kp->created >= t.reject_after_time ||
          kp->send_nonce.load() >= t.reject_after_messages) {
        need_handshake = true;
        break;
      }
      const size_t per = staged.size() <= dev.inline_limit ? kMaxBatch : dev.chunk;
      while (!staged.empty() && nb < made.size() && !need_handshake) {
        Batch* b = dev.batches.Get();
        b->keypair = kp;
        b->peer = self;
        b->outbound = true;
        while (!staged.empty() && b->n < per) {
          // The nonce is checked before the packet leaves staging, so one that draws a nonce at
          // the limit waits for the next keypair. The store keeps such attempts from pushing the
          // counter ever higher.
          const uint64_t nonce = kp->send_nonce.fetch_add(1);
          if (nonce >= t.reject_after_messages) {
            kp->send_nonce.store(t.reject_after_messages);
            need_handshake = true;
            break;
          }
          Element* e = staged.front();
          staged.pop_front();
          e->counter = nonce;
          last_nonce = nonce;
          b->elems[b->n++] = e;
        }
        if (b->n == 0) {
          dev.batches.Put(b);
          break;
        }
        made[nb++] = b;
      }
      if (!outbound.PushMany(std::span(made.data(), nb))) {
        for (size_t i = 0; i < nb; ++i) {
          dev.elements.Put(std::span<Element* const>(made[i]->elems.data(), made[i]->n));
          dev.batches.Put(made[i]);
        }
        return;
      }
    }
    dev.Process(std::span(made.data(), nb));
    if (need_handshake || nb == 0) break;
  }
  // Here the packets have gone out and the keypair still works. Only the side that began the
  // session renews it, so both ends do not start a handshake together.
  if (!need_handshake && kp && kp->initiator &&
      (last_nonce > t.rekey_after_messages || now - kp->created > t.rekey_after_time)) {
    need_handshake = true;
  }
  if (need_handshake) SendHandshakeInitiation(false);
}

// Seals or opens each packet within its own buffer. A failure is only noted in ok; the element
// stays in the batch so that the delivery step can release it.
void Device::Impl::Crypt(Batch& b) {
  Keypair& kp = *b.keypair;
  if (b.outbound) {
    const size_t mtu_now = static_cast<size_t>(std::max(0, mtu.load(std::memory_order_relaxed)));
    for (size_t i = 0; i < b.n; ++i) {
      Element* e = b.elems[i];
      uint8_t* buf = e->buf.data();
      const size_t plen = e->len;
      // ReadPending may leave a packet's bytes to be filled in here, on the thread that encrypts.
      // The exchange clears the reference so that the recycled element does not keep it.
      if (e->pending.source) {
        const PendingPacket p = std::exchange(e->pending, {});
        if (!p.source->Finish(p.index, std::span(buf + kTunOffset, plen))) {
          e->ok = false;
          continue;
        }
      }
      // The mask needs a power of two. With a multiple of 16 and an MTU of 1420, 100 bytes become
      // 112, while 1415 would become 1424 and is held to 1420.
      size_t padded = (plen + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
      if (mtu_now > 0 && padded > mtu_now) padded = std::max(plen, mtu_now);
      if (padded > kMaxContentSize) padded = plen;
      // Pooled buffers can hold bytes of earlier packets, which would be sealed and sent if the
      // padding were not zeroed.
      std::memset(buf + kTunOffset + plen, 0, padded - plen);
      StoreLe32(buf, kMessageTransportType);
      StoreLe32(buf + kOffsetTransportReceiver, kp.remote_index);
      StoreLe64(buf + kOffsetTransportCounter, e->counter);
      e->ok = AeadSeal(buf + kMessageTransportHeaderSize, kp.send, e->counter,
                       ByteSpan(buf + kMessageTransportHeaderSize, padded), {});
      e->len = kMessageTransportHeaderSize + padded + kAeadTagSize;
    }
    return;
  }
  for (size_t i = 0; i < b.n; ++i) {
    Element* e = b.elems[i];
    uint8_t* buf = e->buf.data();
    e->counter = LoadLe64(buf + kOffsetTransportCounter);
    const size_t clen = e->len - kMessageTransportHeaderSize;
    e->ok = AeadOpen(buf + kMessageTransportHeaderSize, kp.recv, e->counter,
                     ByteSpan(buf + kMessageTransportHeaderSize, clen), {});
    e->len = clen - kAeadTagSize;
  }
}

// Every batch queued at a peer has to come through here, even one that failed, or the batches
// queued behind it could not be delivered in order.
void Device::Impl::Finish(Batch* b) {
  // Once marked, the batch may be delivered and recycled by another thread at once.
  std::shared_ptr<Peer> p = b->peer;
  const bool out = b->outbound;
  b->done.store(1);
  if (out) {
    p->outbound.Deliver([&](Batch* x) { p->DeliverOutbound(x); });
  } else {
    p->inbound.Deliver([&](Batch* x) { p->DeliverInbound(x); });
  }
}

// Up to inline_limit packets are handled on the calling thread, which avoids a handover. With a
// limit of 8, batches of 5 and 4 make 9 and both go to the workers. Without workers everything
// runs here.
void Device::Impl::Process(std::span<Batch* const> bs) {
  if (bs.empty()) return;
  size_t here = bs.size();
  size_t total = 0;
  for (Batch* b : bs) total += b->n;
  if (total > inline_limit && !workers.empty()) {
    // All of it to the workers: this thread goes back to its reads at once, so that the
    // next read overlaps the crypto and the sending of this one.
    here = 0;
    if (!crypto_queue.PushMany(bs)) {
      // Closing: what was handed over is dropped on delivery.
      for (Batch* b : bs) {
        for (size_t i = 0; i < b->n; ++i) b->elems[i]->ok = false;
        Finish(b);
      }
    }
  }
  for (size_t i = 0; i < here; ++i) {
    Crypt(*bs[i]);
    Finish(bs[i]);
  }
}

void Device::Impl::CryptoWorkerLoop() {
  while (Batch* b = crypto_queue.Pop()) {
    Crypt(*b);
    Finish(b);
  }
}

// Failed elements are left out of the send but released with the rest. A packet no longer than an
// empty transport message is not data, so keepalives alone do not start the data timer.
void Peer::DeliverOutbound(Batch* b) {
  std::array<std::span<const uint8_t>, kMaxBatch> spans;
  size_t n = 0;
  uint64_t bytes = 0;
  bool data = false;
  for (size_t i = 0; i < b->n; ++i) {
    Element* e = b->elems[i];
    if (!e->ok) continue;
    spans[n++] = std::span<const uint8_t>(e->buf.data(), e->len);
    bytes += e->len;
    if (e->len > kMessageKeepaliveSize) data = true;
  }
  if (n > 0 && !stopped.load()) {
    TimersAnyAuthenticatedPacketTraversal();
    TimersAnyAuthenticatedPacketSent();
    if (SendToPeer(*this, std::span(spans.data(), n))) {
      tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
      if (data) TimersDataSent();
    }
  }
  dev.elements.Put(std::span<Element* const>(b->elems.data(), b->n));
  dev.batches.Put(b);
}

// A call that is not a retry starts the attempt count afresh, even if the time limit then stops
// the message.
void Peer::SendHandshakeInitiation(bool retry) {
  if (!retry) handshake_attempts.store(0);
  if (!dev.up.load() || stopped.load()) return;
  const int64_t now = SteadyNowNs();
  int64_t last = last_sent_handshake_ns.load();
  // Several threads may ask at once, and one gets through per rekey_timeout. With 5 seconds, a
  // message at 100 blocks calls until 105. A failed exchange reloads last, so the limit is checked
  // again.
  do {
    if (last != 0 && now - last < dev.timers.rekey_timeout.count()) return;
  } while (!last_sent_handshake_ns.compare_exchange_weak(last, now));

  const Identity id = dev.GetIdentity();
  InitiationMessage msg;
  {
    std::lock_guard hl(hs_mu);
    // The index of an abandoned handshake is removed before a new one is registered, so a late
    // response to it finds no entry.
    if (hs.local_index != 0) dev.UnregisterIndex(hs.local_index);
    hs.local_index = 0;
    const uint32_t idx = dev.RegisterIndex(IndexEntry{shared_from_this(), nullptr});
    if (!CreateInitiation(hs, id, idx, msg)) {
      dev.UnregisterIndex(idx);
      dev.Error(PeerName(*this) + " - Failed to create initiation message");
      return;
    }
  }
  dev.Verbose(PeerName(*this) + " - Sending handshake initiation");
  cookies.AddMacs(msg);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[] = {msg};
  SendToPeer(*this, one);
  TimersHandshakeInitiated();
}

// The keypair is set up before the response leaves, so that data the peer sends right after it
// finds its index. If either step fails, nothing is sent.
void Peer::SendHandshakeResponse() {
  ResponseMessage msg;
  {
    std::lock_guard hl(hs_mu);
    const uint32_t idx = dev.RegisterIndex(IndexEntry{shared_from_this(), nullptr});
    if (!CreateResponse(hs, idx, msg)) {
      dev.UnregisterIndex(idx);
      dev.Error(PeerName(*this) + " - Failed to create response message");
      return;
    }
  }
  cookies.AddMacs(msg);
  if (!BeginSymmetricSession()) return;
  dev.Verbose(PeerName(*this) + " - Sending handshake response");
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[] = {msg};
  SendToPeer(*this, one);
}

}  // namespace kelbo::wireguard
