// One remote peer: its handshake, its keypairs, its endpoint, its timers, and the two
// ordered queues that keep its packets in order.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "kelbo-engine/wireguard/device_impl.h"

namespace kelbo::wireguard {

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device::Impl& dev, const Key& public_key);
  ~Peer();

  // Stops timers, refuses new batches (those in flight are dropped when they finish), drops
  // keys and staged packets; idempotent.
  void Stop();

  Device::Impl& dev;
  const Key public_key;

  std::mutex hs_mu;
  Handshake hs;
  CookieGenerator cookies;

  std::mutex kp_mu;
  std::shared_ptr<Keypair> previous, current, next;

  std::mutex ep_mu;
  Endpoint endpoint;  // Valid() false: none yet

  std::atomic<uint64_t> tx_bytes{0}, rx_bytes{0};
  std::atomic<int64_t> last_handshake_unix_ns{0};
  std::atomic<uint16_t> persistent_keepalive{0};
  std::atomic<int64_t> last_sent_handshake_ns{0};  // steady clock; 0: never

  std::mutex stage_mu;
  std::deque<Element*> staged;

  OrderedQueue<Batch> outbound;
  OrderedQueue<Batch> inbound;

  // Timers.
  Timer retransmit_handshake_timer;
  Timer send_keepalive_timer;
  Timer new_handshake_timer;
  Timer zero_key_material_timer;
  Timer persistent_keepalive_timer;
  std::atomic<int> handshake_attempts{0};
  std::atomic<bool> need_another_keepalive{false};
  std::atomic<bool> sent_last_minute_handshake{false};
  std::atomic<bool> stopped{false};

  // send.cpp
  void StagePackets(std::span<Element*> elems);
  void SendStagedPackets();
  void SendKeepalive();
  void SendHandshakeInitiation(bool retry);
  void SendHandshakeResponse();  // after ConsumeInitiation
  // Sends a finished outbound batch and gives its buffers back (called in order).
  void DeliverOutbound(Batch* b);
  void FlushStaged();

  // receive.cpp
  // Checks and writes a finished inbound batch to the TUN device (called in order).
  void DeliverInbound(Batch* b);
  // True when the keypair was `next` and is now current.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);

  // Keypair rotation after a finished handshake (noise side of the device).
  bool BeginSymmetricSession();
  void ZeroAndFlushAll();
  void ExpireCurrentKeypairs();
  void SetEndpointFromPacket(const Endpoint& ep);

  // Timer events, named after the protocol's.
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersAnyAuthenticatedPacketTraversal();
  Duration Jitter() const;

 private:
  std::function<void()> Fire(void (Peer::*expired)());
  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();
};

std::string KeyString(const Key& k);  // the peer's key as the map key
std::string PeerName(const Peer& p);  // short form for log lines

int64_t SteadyNowNs();

}  // namespace kelbo::wireguard
