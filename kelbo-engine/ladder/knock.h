// The knock probe: a real WireGuard handshake by a throwaway device that carries no traffic,
// so that an entry point counts as open only when the node answers the handshake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/ladder/round.h"
#include "kelbo-engine/wireguard/bind.h"

namespace kelbo::ladder {

// The socket part of the engine's hooks, for WireGuard sockets.
struct SocketHooks {
  std::function<base::Status(wireguard::Bind&)> Protect;  // absent on Linux
  uint32_t Fwmark = 0;
  std::function<std::shared_ptr<wireguard::Bind>()> NewBind;  // absent on Linux
};

inline constexpr std::chrono::seconds kKnockWindow{2};
inline constexpr std::chrono::seconds kSecondKnockAfter{1};

struct KnockParams {
  base::Bytes PrivateKey;
  base::Bytes NodePublicKey;
  std::string Endpoint;
  std::chrono::nanoseconds Window{0};       // 0: 2 s
  std::chrono::nanoseconds SecondAfter{0};  // 0: 1 s
  SocketHooks Sockets;
};

// The time from the start to the first handshake and true, or 0 and false when none came
// within the window. `on_bind` hears each throwaway device's local UDP port before it sends.
std::pair<std::chrono::nanoseconds, bool> Knock(const base::Context& ctx, const KnockParams& p,
                                                const std::function<void(uint16_t)>& on_bind = {});

// True when a configuration text shows a handshake.
bool ShowsHandshake(const std::string& config);

class WGProber : public Prober {
 public:
  base::Bytes PrivateKey;
  base::Bytes NodePublicKey;
  SocketHooks Sockets;
  ControlFunc Control;
  std::chrono::nanoseconds Window{0};
  std::chrono::nanoseconds SecondAfter{0};

  std::pair<std::chrono::nanoseconds, bool> Knock(
      const base::Context& ctx, const std::string& endpoint,
      const std::function<void(uint16_t)>& on_bind = {}) override;
  base::Result<std::shared_ptr<Link>> OpenBridge(const base::Context& ctx,
                                                 BridgeConfig cfg) override;
};

}  // namespace kelbo::ladder
