/*
 * Finds out whether an endpoint completes a WireGuard handshake, using devices on an in-memory
 * tunnel that are closed again afterwards. The free Knock starts one device thread at once and, if
 * the window leaves room, a second one later; both report over one channel under a shared timeout
 * context. The calling thread waits for the first hit, then cancels the context and joins the
 * threads before it returns. WGProber's methods pass the object's own settings on to the free
 * functions of the same names.
 */
#include "kelbo-engine/ladder/knock.h"

#include <sstream>
#include <thread>
#include <vector>

#include "kelbo-engine/ladder/bridge.h"
#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/channel.h"
#include "kelbo-engine/wireguard/device.h"
#include "kelbo-engine/wireguard/memtun.h"

namespace kelbo::ladder {

namespace {
using namespace std::chrono_literals;
// A handshake is found by polling the device, so a measured time can run past the real one by
// about this much.
constexpr auto kPollEvery = 20ms;
constexpr int kKeepaliveSec = 25;

std::optional<uint16_t> ListenPort(const std::string& config) {
  std::istringstream in(config);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("listen_port=")) {
      try {
        return static_cast<uint16_t>(std::stoul(line.substr(12)));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// One throwaway device: offers a hit when it sees a handshake, until `ctx` ends.
void KnockTask(const base::Context& ctx, const KnockParams& p,
               const std::function<void(uint16_t)>& on_bind, wireguard::Channel<bool>& hits) {
  std::shared_ptr<wireguard::Bind> bind =
      p.Sockets.NewBind ? p.Sockets.NewBind() : wireguard::NewLinuxBind();
  if (!bind) return;
  wireguard::DeviceOptions opts;
  opts.crypto_workers = 1;  // a knock carries no traffic
  auto dev = wireguard::Device::Create(wireguard::NewMemTun(), bind, wireguard::Logger{}, opts);
  if (!dev) return;
  std::unique_ptr<wireguard::Device> d = std::move(*dev);
  const std::string priv = base::HexEncode(p.PrivateKey);
  const std::string pub = base::HexEncode(p.NodePublicKey);
  // Device keys must come before public_key, because in WireGuard's configuration protocol that
  // line opens a peer section and what follows belongs to the peer.
  std::string first = "private_key=" + priv + "\n";
  if (p.Sockets.Fwmark != 0) first += "fwmark=" + std::to_string(p.Sockets.Fwmark) + "\n";
  // The peer gets no keepalive yet, so the device stays quiet until its socket is protected and
  // its port announced.
  first += "public_key=" + pub + "\nendpoint=" + p.Endpoint + "\nallowed_ip=0.0.0.0/0\n";
  if (!d->IpcSet(first) || !d->Up()) {
    d->Close();
    return;
  }
  if (p.Sockets.Protect && !p.Sockets.Protect(*bind)) {
    d->Close();
    return;
  }
  if (on_bind) {
    auto cfg = d->IpcGet();
    if (cfg) {
      if (auto port = ListenPort(*cfg)) on_bind(*port);
    }
  }
  // The keepalive on a running device goes out at once and starts the handshake.
  if (!d->IpcSet("public_key=" + pub + "\nupdate_only=true\npersistent_keepalive_interval=" +
                 std::to_string(kKeepaliveSec) + "\n")) {
    d->Close();
    return;
  }
  for (;;) {
    auto cfg = d->IpcGet();
    if (cfg && ShowsHandshake(*cfg)) {
      hits.TrySend(true);
      break;
    }
    if (!ctx.Sleep(kPollEvery)) break;
  }
  d->Close();
}
}  // namespace

bool ShowsHandshake(const std::string& config) {
  std::istringstream in(config);
  for (std::string line; std::getline(in, line);) {
    // WireGuard reports 0 seconds for a peer that has not completed a handshake; 24 is the length
    // of the key with its "=".
    if (line.starts_with("last_handshake_time_sec=") && line.substr(24) != "0") return true;
  }
  return false;
}

std::pair<std::chrono::nanoseconds, bool> Knock(const base::Context& ctx, const KnockParams& p,
                                                const std::function<void(uint16_t)>& on_bind) {
  const auto window = p.Window > 0ns ? p.Window : std::chrono::nanoseconds(kKnockWindow);
  const auto second =
      p.SecondAfter > 0ns ? p.SecondAfter : std::chrono::nanoseconds(kSecondKnockAfter);
  auto kctx = ctx.WithTimeout(window);
  const auto start = std::chrono::steady_clock::now();
  // There are at most two tasks and each sends at most one hit, so a late second hit still has
  // room after the receiver has stopped.
  wireguard::Channel<bool> hits(2);
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] { KnockTask(kctx, p, on_bind, hits); });
  // Both knocks share one window: by default the second starts after 1 s and has 1 s left. A
  // SecondAfter of 3 s with a 2 s window gives a single knock.
  if (second > 0ns && second < window) {
    tasks.emplace_back([&] {
      if (kctx.Sleep(second)) KnockTask(kctx, p, on_bind, hits);
    });
  }
  std::optional<bool> hit;
  while (!hit && !kctx.Done())
    hit = hits.ReceiveFor(std::chrono::milliseconds(kctx.PollTimeoutMs(50)));
  // Taken before the join, so closing the devices is not counted. It runs from the first knock's
  // start even if the second one hit: 30 ms into a knock begun at 1 s reads as about 1030 ms.
  const auto rtt = std::chrono::steady_clock::now() - start;
  // Without the cancel, the join would wait for a silent task to use up the window. The join
  // itself must come before the return, as the threads refer to locals here.
  kctx.Cancel();
  for (auto& t : tasks) t.join();
  if (hit) return {rtt, true};
  return {0ns, false};
}

// KnockParams is filled by position, and Window and SecondAfter share a type, so a swapped pair
// would still compile.
std::pair<std::chrono::nanoseconds, bool> WGProber::Knock(
    const base::Context& ctx, const std::string& endpoint,
    const std::function<void(uint16_t)>& on_bind) {
  return ladder::Knock(
      ctx, KnockParams{PrivateKey, NodePublicKey, endpoint, Window, SecondAfter, Sockets}, on_bind);
}

base::Result<std::shared_ptr<Link>> WGProber::OpenBridge(const base::Context& ctx,
                                                         BridgeConfig cfg) {
  cfg.Control = Control;
  auto b = ladder::OpenBridge(ctx, std::move(cfg));
  if (!b) return std::unexpected(b.error());
  return std::shared_ptr<Link>(*b);
}

}  // namespace kelbo::ladder
