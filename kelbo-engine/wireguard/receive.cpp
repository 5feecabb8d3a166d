// The inbound path: bind -> (handshake queue | crypto workers) -> the peer's sequential
// receiver -> replay window, cryptokey routing check -> TUN.
#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "kelbo-engine/wireguard/peer.h"

namespace kelbo::wireguard {
namespace {

uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// Each borrowed element is handed on once: back to the pool when it is unfilled, dropped or a
// handshake message, or into a batch that DeliverInbound releases. An empty pool result, a closed
// bind or a closing device ends the loop.
void Device::Impl::ReceiveLoop(const ReceiveFunc& fn) {
  const size_t batch = static_cast<size_t>(std::max(1, bind->BatchSize()));
  std::vector<Element*> elems(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<Endpoint> eps(batch);
  std::vector<Batch*> made;
  made.reserve(batch);
  for (;;) {
    const size_t n = elements.Get(elems);
    if (n == 0) return;
    for (size_t i = 0; i < n; ++i) bufs[i] = std::span<uint8_t>(elems[i]->buf);
    auto r = fn(std::span(bufs.data(), n), sizes, eps);
    if (!r) {
      elements.Put(std::span<Element* const>(elems.data(), n));
      if (r.error().Is<BindClosedError>() || closed.load()) return;
      Verbose("Failed to receive packet: " + r.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const size_t count = std::min(static_cast<size_t>(*r), n);
    const auto now = std::chrono::steady_clock::now();
    // A read of a few packets is opened by this thread in one batch; a larger one goes to
    // the workers in chunks.
    const size_t per = count <= inline_limit ? kMaxBatch : chunk;
    Batch* cur = nullptr;
    uint32_t last_idx = 0;
    IndexEntry last_entry;
    made.clear();
    // The batch joins the peer's queue before Process lets anything decrypt it, so packets are
    // delivered in arrival order whichever thread finishes first. If the queue refuses it, nobody
    // else will release it, so its elements and the batch go back to their pools here.
    const auto queue = [&] {
      if (cur->peer->inbound.PushMany(std::span(&cur, 1))) {
        made.push_back(cur);
      } else {
        elements.Put(std::span<Element* const>(cur->elems.data(), cur->n));
        batches.Put(cur);
      }
      cur = nullptr;
    };
    for (size_t i = 0; i < count; ++i) {
      Element* e = elems[i];
      e->len = sizes[i];
      const uint32_t type = ClassifyMessage(e->buf.data(), e->len);
      if (type == 0) {
        (e->len < 4 ? drops.too_short : drops.unknown_type).fetch_add(1, std::memory_order_relaxed);
        elements.Put(e);
        continue;
      }
      if (type != kMessageTransportType) {
        // The message is copied out so that the pooled element can go back before the slow
        // handshake work. A full queue costs only this message and does not hold up transport
        // packets.
        HandshakeWork w;
        std::memcpy(w.msg.data(), e->buf.data(), e->len);
        w.len = e->len;
        w.ep = eps[i];
        elements.Put(e);
        if (!handshake_queue.TrySend(w)) {
          Verbose("Dropping handshake packet: queue full");
        }
        continue;
      }
      const uint32_t idx = LoadLe32(e->buf.data() + kOffsetTransportReceiver);
      // Runs of packets for one session share a lookup, so index_mu is taken only when the index
      // changes or the last lookup gave no keypair. The keypair test also covers the start, when
      // last_idx 0 comes from no real lookup.
      if (idx != last_idx || !last_entry.keypair) {
        std::lock_guard il(index_mu);
        auto it = index.find(idx);
        last_entry = it == index.end() ? IndexEntry{} : it->second;
        last_idx = idx;
      }
      // An index registered for a handshake still under way has a peer but a null keypair, so data
      // sent to it is refused as well.
      if (!last_entry.keypair || !last_entry.peer) {
        drops.unknown_receiver.fetch_add(1, std::memory_order_relaxed);
        elements.Put(e);
        continue;
      }
      if (now - last_entry.keypair->created >= timers.reject_after_time) {
        drops.unknown_receiver.fetch_add(1, std::memory_order_relaxed);
        elements.Put(e);
        continue;
      }
      e->ep = eps[i];
      // A batch holds one keypair, so packets for sessions A, A, B, A make three batches; a full
      // one is closed in the same way.
      if (cur && (cur->keypair != last_entry.keypair || cur->n >= per)) queue();
      if (!cur) {
        cur = batches.Get();
        cur->keypair = last_entry.keypair;
        cur->peer = last_entry.peer;
        cur->outbound = false;
      }
      cur->elems[cur->n++] = e;
    }
    if (cur) queue();
    if (count < n) elements.Put(std::span<Element* const>(elems.data() + count, n - count));
    Process(made);
  }
}

// Failed and replayed packets are dropped; the rest prove that the peer is alive, even when their
// inner packet is then refused. Timers and endpoint are updated once per batch, after peers_mu is
// let go. The batch is released at the end.
void Peer::DeliverInbound(Batch* b) {
  std::array<std::span<uint8_t>, kMaxBatch> out;
  size_t nout = 0;
  const TimerConfig& t = dev.timers;
  const std::shared_ptr<Keypair>& kp = b->keypair;
  bool authenticated = false, data = false;
  const Endpoint* last_ep = nullptr;
  uint64_t bytes = 0;
  {
    std::shared_lock pl(dev.peers_mu);
    for (size_t i = 0; i < b->n; ++i) {
      Element* e = b->elems[i];
      if (!e->ok) {
        dev.drops.decrypt_failed.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // The counter is recorded only after decryption succeeded. Otherwise a forged packet with a
      // huge counter would slide the window forward and shut out the real ones.
      if (!kp->replay.ValidateCounter(e->counter, t.reject_after_messages)) {
        dev.drops.replayed.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      authenticated = true;
      last_ep = &e->ep;
      bytes += e->len + kMessageTransportSize;
      if (e->len == 0) continue;  // keepalive
      const uint8_t* pkt = e->buf.data() + kTunOffset;
      const uint8_t* src = nullptr;
      int family = 0;
      // The inner header gives the length without the sender's padding: an IPv4 packet of 61 bytes
      // that arrives as 64 is written as 61. IPv6 leaves its header out of that field, so a
      // payload of 60 makes 100.
      size_t total = 0;
      if (e->len >= 20 && (pkt[0] >> 4) == 4) {
        total = LoadBe16(pkt + 2);
        src = pkt + 12;
        family = 4;
        if (total < 20) total = SIZE_MAX;
      } else if (e->len >= 40 && (pkt[0] >> 4) == 6) {
        total = 40 + size_t{LoadBe16(pkt + 4)};
        src = pkt + 8;
        family = 6;
      }
      if (family == 0 || total > e->len) {
        dev.drops.too_short.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Decrypting proves who sent the packet, not that it may use this source address; the
      // address must route back to the same peer.
      if (dev.allowed_ips.Lookup(family, src) != this) {
        dev.drops.disallowed_source.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      data = true;
      out[nout++] = std::span<uint8_t>(e->buf.data(), kTunOffset + total);
    }
  }
  if (bytes > 0) rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (authenticated && !stopped.load()) {
    // SendHandshakeResponse leaves the handshake open; for the answering side it is completed
    // here, by incoming transport data, and packets staged meanwhile can go out.
    if (ReceivedWithKeypair(kp)) {
      TimersHandshakeComplete();
      SendStagedPackets();
    }
    SetEndpointFromPacket(*last_ep);
    TimersAnyAuthenticatedPacketReceived();
    TimersAnyAuthenticatedPacketTraversal();
    if (data) TimersDataReceived();
    bool is_current = false;
    {
      std::lock_guard kl(kp_mu);
      is_current = current == kp;
    }
    // Renews a session that is nearly too old even if this side only receives. With limits of 180,
    // 10 and 5 seconds this starts past 165 seconds. The exchange comes last, so the flag is spent
    // only when the other conditions hold, and many batches cause one initiation.
    if (is_current && kp->initiator &&
        std::chrono::steady_clock::now() - kp->created >
            t.reject_after_time - t.keepalive_timeout - t.rekey_timeout &&
        !sent_last_minute_handshake.exchange(true)) {
      SendHandshakeInitiation(false);
    }
  }
  if (nout > 0 && !stopped.load()) {
    auto w = dev.tun->Write(std::span(out.data(), nout), kTunOffset);
    if (!w) dev.Verbose("Failed to write packets to TUN device: " + w.error().message());
  }
  dev.elements.Put(std::span<Element* const>(b->elems.data(), b->n));
  dev.batches.Put(b);
}

void Device::Impl::HandshakeWorkerLoop() {
  while (auto w = handshake_queue.Receive()) {
    if (closed.load()) continue;
    HandleHandshake(*w);
  }
}

// A cookie reply is handled first, apart from the mac and load checks. Other messages must pass
// those cheap checks before any public-key work is spent on them.
void Device::Impl::HandleHandshake(HandshakeWork& w) {
  const std::span<const uint8_t> msg(w.msg.data(), w.len);
  const uint32_t type = LoadLe32(msg.data());
  if (type == kMessageCookieReplyType) {
    const uint32_t idx = LoadLe32(msg.data() + kOffsetCookieReceiver);
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard il(index_mu);
      if (auto it = index.find(idx); it != index.end()) peer = it->second.peer;
    }
    if (!peer) {
      drops.unknown_receiver.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!peer->cookies.ConsumeReply(msg)) {
      drops.bad_mac.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Verbose(PeerName(*peer) + " - Received cookie reply");
    return;
  }

  if (!cookie_checker.CheckMac1(msg)) {
    drops.bad_mac.fetch_add(1, std::memory_order_relaxed);
    Verbose("Received packet with invalid mac1");
    return;
  }
  // Under load the sender must show that it receives at its address. Without a valid mac2 it gets
  // a cookie for its next try, and this message is dropped.
  if (IsUnderLoad()) {
    std::array<uint8_t, 18> src{};
    const size_t n = w.ep.DstToBytes(src);
    if (!cookie_checker.CheckMac2(msg, std::span(src.data(), n))) {
      std::array<uint8_t, kMessageCookieReplySize> reply;
      if (cookie_checker.CreateReply(reply, msg, LoadLe32(msg.data() + kOffsetSender),
                                     std::span(src.data(), n))) {
        const std::span<const uint8_t> one[] = {reply};
        if (auto st = bind->Send(one, w.ep); !st)
          Verbose("Failed to send cookie reply: " + st.error().message());
      }
      return;
    }
    // The address alone (without the port) is what a flooder cannot vary cheaply.
    if (!rate_limiter.Allow(std::span(src.data(), n - 2))) return;
  }

  if (type == kMessageInitiationType) {
    const Identity id = GetIdentity();
    auto opened = OpenInitiation(id, msg);
    if (!opened) {
      drops.handshake_failed.fetch_add(1, std::memory_order_relaxed);
      Verbose("Received invalid initiation message from " + w.ep.DstToString());
      return;
    }
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock pl(peers_mu);
      if (auto it = peers.find(KeyString(opened->remote_static)); it != peers.end())
        peer = it->second;
    }
    if (!peer || peer->stopped.load() || !up.load()) {
      drops.handshake_failed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    bool ok = false;
    uint32_t old_index = 0;
    {
      std::lock_guard hl(peer->hs_mu);
      // Taken before ConsumeInitiation can change the handshake, and unregistered only on success,
      // so a refused message leaves our own pending handshake reachable.
      old_index = peer->hs.local_index;
      ok = ConsumeInitiation(peer->hs, *opened, msg, timers.handshake_initiation_rate);
    }
    if (!ok) {
      drops.handshake_failed.fetch_add(1, std::memory_order_relaxed);
      Verbose(PeerName(*peer) + " - Refused initiation (replayed, flooding or unauthenticated)");
      return;
    }
    if (old_index != 0) UnregisterIndex(old_index);
    Verbose(PeerName(*peer) + " - Received handshake initiation");
    peer->SetEndpointFromPacket(w.ep);
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->SendHandshakeResponse();
    return;
  }

  // Response.
  const uint32_t idx = LoadLe32(msg.data() + kOffsetReceiver);
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard il(index_mu);
    // An entry with a keypair is a session already set up; a response fits only a handshake still
    // waiting.
    if (auto it = index.find(idx); it != index.end() && !it->second.keypair) peer = it->second.peer;
  }
  if (!peer || peer->stopped.load() || !up.load()) {
    drops.unknown_receiver.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const Identity id = GetIdentity();
  bool ok = false;
  {
    std::lock_guard hl(peer->hs_mu);
    ok = ConsumeResponse(peer->hs, id, msg);
  }
  if (!ok) {
    drops.handshake_failed.fetch_add(1, std::memory_order_relaxed);
    Verbose(PeerName(*peer) + " - Received invalid response message");
    return;
  }
  Verbose(PeerName(*peer) + " - Received handshake response");
  peer->SetEndpointFromPacket(w.ep);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  if (!peer->BeginSymmetricSession()) return;
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  // The peer completes the handshake on receiving transport data, so something is sent at once:
  // the staged packets, or an empty one if there are none.
  peer->SendKeepalive();
}

}  // namespace kelbo::wireguard
