/*
 * Keeps one WireGuard peer's session state: it rotates keypairs, learns the endpoint and drives
 * the handshake and keepalive timers. Packet and handshake events reach the Timers methods, which
 * arm or disarm timers; a timer that runs out calls its Expired method, which sends a keepalive,
 * starts a handshake or wipes keys. A finished handshake becomes a keypair in
 * BeginSymmetricSession, and a responder's keypair waits in next until ReceivedWithKeypair
 * promotes it. Handshake, keypairs, endpoint and staged packets each have their own mutex.
 */
#include "kelbo-engine/wireguard/peer.h"

#include <chrono>
#include <random>

#include "kelbo-engine/base/encoding.h"

namespace kelbo::wireguard {

// Raw key bytes, not text: the result may hold zero bytes, so it suits a map key but not a log
// line.
std::string KeyString(const Key& k) { return std::string(k.begin(), k.end()); }

std::string PeerName(const Peer& p) {
  const std::string b64 = base::Base64Encode(p.public_key);
  // The second piece leaves out the final character: with 44 characters it takes indexes 39 to 42.
  return "peer(" + b64.substr(0, 4) + "…" + b64.substr(b64.size() - 5, 4) + ")";
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The timer queue is dereferenced here, so the device must have one before it creates peers. The
// peer keeps only a reference to the device, which must outlive it.
Peer::Peer(Device::Impl& d, const Key& pk)
    : dev(d),
      public_key(pk),
      cookies(&d.timers),
      retransmit_handshake_timer(*d.timer_queue, Fire(&Peer::ExpiredRetransmitHandshake)),
      send_keepalive_timer(*d.timer_queue, Fire(&Peer::ExpiredSendKeepalive)),
      new_handshake_timer(*d.timer_queue, Fire(&Peer::ExpiredNewHandshake)),
      zero_key_material_timer(*d.timer_queue, Fire(&Peer::ExpiredZeroKeyMaterial)),
      persistent_keepalive_timer(*d.timer_queue, Fire(&Peer::ExpiredPersistentKeepalive)) {
  hs.remote_static = pk;
  cookies.Init(pk);
}

Peer::~Peer() { Stop(); }

std::function<void()> Peer::Fire(void (Peer::*expired)()) {
  // The callback keeps the peer alive while it runs: a peer removed meanwhile may lose its
  // last other owner inside it (a batch it sent), and must not be destroyed under it.
  return [this, expired] {
    // Needs a peer owned by a shared_ptr; once the last owner is gone, lock() gives null and the
    // expiry does nothing.
    if (auto self = weak_from_this().lock()) (self.get()->*expired)();
  };
}

void Peer::Stop() {
  // Set before the timers are deleted, so that events checking the flag from now on do not arm
  // them again. A second caller returns at once, perhaps before the first has finished.
  if (stopped.exchange(true)) return;
  retransmit_handshake_timer.Del();
  send_keepalive_timer.Del();
  new_handshake_timer.Del();
  zero_key_material_timer.Del();
  persistent_keepalive_timer.Del();
  outbound.Close();
  inbound.Close();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  std::vector<uint32_t> indices;
  {
    std::lock_guard hl(hs_mu);
    // Index 0 counts as none. The index is read before ClearSession, and unregistering waits until
    // both locks are released.
    if (hs.local_index != 0) indices.push_back(hs.local_index);
    hs.ClearSession();
  }
  {
    std::lock_guard kl(kp_mu);
    for (auto* kp : {&previous, &current, &next}) {
      if (*kp) indices.push_back((*kp)->local_index);
      kp->reset();
    }
  }
  for (uint32_t i : indices) dev.UnregisterIndex(i);
  FlushStaged();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard hl(hs_mu);
    if (hs.local_index != 0) dev.UnregisterIndex(hs.local_index);
    hs.ClearSession();
  }
  // Zero stands for never sent, so the last initiation no longer counts.
  last_sent_handshake_ns.store(0);
  std::lock_guard kl(kp_mu);
  // Sending on these keys stops; packets in flight on them may still arrive and count.
  if (current) current->send_nonce.store(dev.timers.reject_after_messages);
  if (next) next->send_nonce.store(dev.timers.reject_after_messages);
}

void Peer::FlushStaged() {
  std::deque<Element*> drop;
  {
    std::lock_guard sl(stage_mu);
    // Swapping empties the queue in one step, so the elements go back to the pool without stage_mu
    // held.
    drop.swap(staged);
  }
  for (Element* e : drop) dev.elements.Put(e);
}

bool Peer::BeginSymmetricSession() {
  std::shared_ptr<Keypair> kp = std::make_shared<Keypair>();
  {
    std::lock_guard hl(hs_mu);
    auto keys = BeginSession(hs);
    if (!keys) return false;
    kp->send = keys->send;
    kp->recv = keys->recv;
    kp->initiator = keys->initiator;
    kp->remote_index = keys->remote_index;
    kp->created = std::chrono::steady_clock::now();
    // The handshake's index now names the keypair.
    kp->local_index = keys->local_index;
    // Lock order is hs_mu, then index_mu; taking them the other way round elsewhere could
    // deadlock.
    std::lock_guard il(dev.index_mu);
    dev.index[kp->local_index] = IndexEntry{shared_from_this(), kp};
  }
  std::vector<uint32_t> gone;
  {
    std::lock_guard kl(kp_mu);
    // The initiator may send on the new pair at once, so it becomes current. If next was waiting,
    // it becomes previous and both older pairs lose their indices; otherwise current moves to
    // previous.
    if (kp->initiator) {
      if (next) {
        // A responder session that was never confirmed: keep it as previous so its
        // packets in flight are still accepted.
        if (previous) gone.push_back(previous->local_index);
        previous = std::move(next);
        if (current) gone.push_back(current->local_index);
      } else {
        if (previous) gone.push_back(previous->local_index);
        previous = std::move(current);
      }
      current = kp;
    } else {
      // As responder, current stays in use until a packet arrives on the new pair. An older
      // unconfirmed next is replaced, and previous is dropped too.
      if (next) gone.push_back(next->local_index);
      next = kp;
      if (previous) gone.push_back(previous->local_index);
      previous.reset();
    }
  }
  for (uint32_t i : gone) dev.UnregisterIndex(i);
  return true;
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  uint32_t gone = 0;
  {
    std::lock_guard kl(kp_mu);
    // Only the first packet on a waiting pair rotates; later ones find next changed and return
    // false.
    if (next != kp) return false;
    if (previous) gone = previous->local_index;
    previous = std::move(current);
    current = std::move(next);
  }
  if (gone) dev.UnregisterIndex(gone);
  return true;
}

void Peer::SetEndpointFromPacket(const Endpoint& ep) {
  std::lock_guard el(ep_mu);
  // With roaming off the configured endpoint stays; a peer that never had one still learns
  // where it is, or it could never be answered.
  if (dev.no_roaming.load() && endpoint.Valid()) return;
  endpoint = ep;
}

Duration Peer::Jitter() const {
  const auto max = dev.timers.rekey_timeout_jitter_max.count();
  if (max <= 0) return Duration(0);
  // Timer jitter only spreads handshakes apart; it is drawn for nearly every batch sent, so a
  // per-thread generator seeded once from the system's randomness replaces a draw from it.
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    return std::mt19937_64(seed);
  }();
  // The remainder lies between 0 and max - 1 ticks: a max of 334 gives 0 to 333. The early return
  // above keeps a zero max from dividing by zero.
  return Duration(static_cast<int64_t>(gen() % static_cast<uint64_t>(max)));
}

// ---- timer events --------------------------------------------------------------------

void Peer::TimersDataSent() {
  if (!dev.up.load() || stopped.load()) return;
  // A pending timer is left alone, so the deadline counts from the first unanswered data packet;
  // re-arming on each send would put it off for as long as data flows.
  if (!new_handshake_timer.Pending())
    new_handshake_timer.Mod(dev.timers.keepalive_timeout + dev.timers.rekey_timeout + Jitter());
}

void Peer::TimersDataReceived() {
  if (!dev.up.load() || stopped.load()) return;
  if (!send_keepalive_timer.Pending()) {
    send_keepalive_timer.Mod(dev.timers.keepalive_timeout);
  } else {
    // A keepalive is already due, so this only notes that ExpiredSendKeepalive should arm another
    // round.
    need_another_keepalive.store(true);
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (!dev.up.load() || stopped.load()) return;
  send_keepalive_timer.Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (!dev.up.load() || stopped.load()) return;
  new_handshake_timer.Del();
}

void Peer::TimersHandshakeInitiated() {
  if (!dev.up.load() || stopped.load()) return;
  retransmit_handshake_timer.Mod(dev.timers.rekey_timeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  if (!dev.up.load() || stopped.load()) return;
  retransmit_handshake_timer.Del();
  handshake_attempts.store(0);
  sent_last_minute_handshake.store(false);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  last_handshake_unix_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void Peer::TimersSessionDerived() {
  if (!dev.up.load() || stopped.load()) return;
  // Each new session pushes the wipe back: a reject time of 180 s gives 540 s.
  zero_key_material_timer.Mod(dev.timers.reject_after_time * 3);
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const uint16_t ka = persistent_keepalive.load();
  if (ka > 0 && dev.up.load() && !stopped.load()) {
    // Each packet restarts the interval, so the timer fires only after a quiet spell; a setting of
    // 0 leaves it unarmed.
    persistent_keepalive_timer.Mod(dev.timers.keepalive_unit * ka);
  }
}

void Peer::ExpiredRetransmitHandshake() {
  const int max_attempts =
      static_cast<int>(dev.timers.rekey_attempt_time / dev.timers.rekey_timeout);
  // With 90 s and 5 s, max_attempts is 18: counts 0 to 18 retry, which is 19 retries after the
  // first try, and the next expiry gives up after 20, hence the + 2 in the log.
  if (handshake_attempts.load() > max_attempts) {
    dev.Verbose(PeerName(*this) + " - Handshake did not complete after " +
                std::to_string(max_attempts + 2) + " attempts, giving up");
    send_keepalive_timer.Del();
    FlushStaged();
    // A wipe already scheduled keeps its earlier deadline.
    if (!zero_key_material_timer.Pending())
      zero_key_material_timer.Mod(dev.timers.reject_after_time * 3);
    return;
  }
  handshake_attempts.fetch_add(1);
  dev.Verbose(PeerName(*this) + " - Handshake did not complete, retrying (try " +
              std::to_string(handshake_attempts.load() + 1) + ")");
  {
    std::lock_guard el(ep_mu);
    endpoint.ClearSrc();
  }
  SendHandshakeInitiation(true);
}

void Peer::ExpiredSendKeepalive() {
  SendKeepalive();
  // The exchange reads and clears the request together, so one noted meanwhile is not lost.
  if (need_another_keepalive.exchange(false))
    send_keepalive_timer.Mod(dev.timers.keepalive_timeout);
}

void Peer::ExpiredNewHandshake() {
  dev.Verbose(PeerName(*this) + " - Retrying handshake because we stopped hearing back");
  {
    std::lock_guard el(ep_mu);
    endpoint.ClearSrc();
  }
  SendHandshakeInitiation(false);
}

void Peer::ExpiredZeroKeyMaterial() {
  dev.Verbose(PeerName(*this) + " - Removing all keys, since we haven't received a new one");
  ZeroAndFlushAll();
}

void Peer::ExpiredPersistentKeepalive() {
  // The setting may have become 0 since the timer was armed. Re-arming is left to
  // TimersAnyAuthenticatedPacketTraversal.
  if (persistent_keepalive.load() > 0) SendKeepalive();
}

}  // namespace kelbo::wireguard
