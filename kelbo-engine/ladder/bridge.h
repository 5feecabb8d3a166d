// The TLS WebSocket bridge: WireGuard datagrams to a node over pinned TLS 1.3 when UDP is
// blocked. The WireGuard device sends to LocalAddr(); each datagram becomes one masked binary
// frame to the node, each binary frame from the node one datagram back to the device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/ladder/link.h"
#include "kelbo-engine/ladder/tls_client.h"

namespace kelbo::ladder {

class WsLink;

class Bridge final : public Link {
  struct Key {};  // only OpenBridge makes bridges

 public:
  Bridge(Key, BridgeConfig cfg, UniqueFd udp, uint16_t port);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void Close() override;
  Signal Done() const override;
  std::optional<base::Error> Err() const override;
  std::string LocalAddr() const override;
  base::Status Reconnect(const base::Context& ctx) override;
  void UpdateConfig(BridgeConfig cfg) override;
  void AllowLocalPort(uint16_t port) override;
  void DisallowLocalPort(uint16_t port) override;
  std::string Stats() const override;

  // Queued datagrams waiting for the node, and their framed bytes: enough for the bursts a
  // device sends while a TLS write waits, never more than a mebibyte of large datagrams.
  static constexpr size_t kQueueCapacity = 256;
  static constexpr size_t kQueueBytes = 1 << 20;

 private:
  friend base::Result<std::shared_ptr<Bridge>> OpenBridge(const base::Context&, BridgeConfig);
  void Start(std::shared_ptr<WsLink> link);
  void LocalTask();
  void Uplink(WsLink& link);
  void Downlink(WsLink& link);
  void FailLink(WsLink& link, base::Error why);
  // Where a datagram from the node goes: the initiator of the handshake it answers, else
  // the latest allowed sender; 0 for nobody.
  uint16_t DestinationFor(const std::vector<uint8_t>& datagram);

  const uint16_t port_;
  UniqueFd udp_;
  Signal stop_;  // closed by Close: ends the local socket task

  // Lock order: mu_, then reconnect_mu_, then a link's locks and out_mu_; allow_mu_ and
  // out_mu_ are leaves. mu_ is never held during network waits or thread joins.
  mutable std::mutex mu_;
  // Held by Reconnect from the swap of links until the old link's threads have ended.
  std::mutex reconnect_mu_;
  BridgeConfig cfg_;              // guarded by mu_
  std::shared_ptr<WsLink> link_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_

  std::mutex out_mu_;
  std::condition_variable out_cv_;
  // Datagrams waiting for the node, already framed back to back, and how many they are: the
  // uplink takes them all at once by swapping buffers, so that no datagram is copied again
  // or allocated for.
  std::vector<uint8_t> out_;  // guarded by out_mu_
  size_t out_count_ = 0;      // guarded by out_mu_

  mutable std::mutex allow_mu_;
  std::set<uint16_t> allowed_;  // guarded by allow_mu_
  // Sender index of each recent handshake initiation from an allowed port, newest last:
  // the node's answer to a handshake goes to the device that started it, not to whichever
  // device sent last (the knock's second device must not swallow the first one's answer).
  std::deque<std::pair<uint32_t, uint16_t>> initiators_;  // guarded by allow_mu_
  // The latest allowed local sender's port; 0 before any.
  std::atomic<uint16_t> peer_{0};

  std::atomic<uint64_t> fromLocal_{0};
  std::atomic<uint64_t> fromNode_{0};
  std::atomic<uint64_t> readErrors_{0};

  std::thread local_;
};

// Opens the first connection and the local UDP socket on 127.0.0.1. A failed connection is a
// base::Error carrying StageError.
base::Result<std::shared_ptr<Bridge>> OpenBridge(const base::Context& ctx, BridgeConfig cfg);

}  // namespace kelbo::ladder
