/*
 * Runs a WireGuard device on top of a tap and steers it with the key=value text of WireGuard's
 * userspace configuration protocol. Up works in a fixed order: tap, device, first text, device up,
 * cfg.Protect, then the text with the keepalive. From then on peer and endpoint, guarded by mu,
 * repeat what the device last accepted, so that Kick and Rehandshake can apply it again.
 * Handshakes are noticed by polling the text from IpcGet. Probe leaves the configuration alone: it
 * injects packets through the tap and waits for the answers its capture takes.
 */
#include "kelbo-engine/wg/tunnel.h"

#include <arpa/inet.h>

#include <sstream>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/kit/build_kit.h"
#include "kelbo-engine/wg/packets.h"
#include "kelbo-engine/wireguard/defaults_linux.h"

namespace kelbo::wg {

namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeSlack = 1s;
constexpr auto kHandshakeTick = 50ms;
constexpr auto kProbeTick = 700ms;
// With the span below, the probe's source ports run from 20000 to 39999.
constexpr uint16_t kProbePortBase = 20000;
constexpr uint16_t kProbePortSpan = 20000;
// One user's traffic: two crypto workers keep a single flow near the device's full rate, while
// one per CPU would only add idle threads (and their stacks and malloc arenas) to the daemon.
constexpr int kCryptoWorkers = 2;

std::string Hex(const Key& k) { return base::HexEncode(k); }

// Parses decimal digits into T; 0 for anything else.
template <class T>
T ParseNumber(const std::string& v) {
  // The conversions throw when there is no number or it is out of range, and the catch turns that
  // into 0. Comparing `used` with the size rejects trailing text, so "12x" is 0 and not 12.
  try {
    size_t used = 0;
    if constexpr (std::is_signed_v<T>) {
      long long x = std::stoll(v, &used, 10);
      return used == v.size() ? static_cast<T>(x) : 0;
    } else {
      // stoull accepts a minus sign and wraps, so "-1" would become the largest value.
      if (!v.empty() && v[0] == '-') return 0;
      unsigned long long x = std::stoull(v, &used, 10);
      return used == v.size() ? static_cast<T>(x) : 0;
    }
  } catch (...) {
    return 0;
  }
}

// `out` changes only on success. Its bytes are in network order, the order in which the packet
// builders copy them.
bool ParseIPv4(const std::string& s, IPv4& out) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  std::memcpy(out.data(), &a, 4);
  return true;
}

// Reports the port of every successful Open before the device can send from it.
class ListenReportingBind : public wireguard::Bind {
 public:
  ListenReportingBind(std::shared_ptr<wireguard::Bind> inner,
                      std::function<void(uint16_t)> on_listen)
      : inner_(std::move(inner)), on_listen_(std::move(on_listen)) {}
  base::Result<Opened> Open(uint16_t port) override {
    auto opened = inner_->Open(port);
    // Called without a test for empty, so Up puts this wrapper in place only when cfg.OnListen is
    // set.
    if (opened) on_listen_(opened->port);
    return opened;
  }
  base::Status Close() override { return inner_->Close(); }
  base::Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  base::Status Send(std::span<const std::span<const uint8_t>> bufs,
                    const wireguard::Endpoint& ep) override {
    return inner_->Send(bufs, ep);
  }
  base::Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  int BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::shared_ptr<wireguard::Bind> inner_;
  std::function<void(uint16_t)> on_listen_;
};

}  // namespace

namespace texts {

// Line order matters: settings of the device come first, and public_key opens the peer that the
// lines after it belong to. A mark of 0 is left out. The two allowed_ip lines route all IPv4 and
// IPv6 traffic to the peer.
std::string UpFirst(const UpConfig& cfg) {
  std::string t = "private_key=" + Hex(cfg.PrivateKey) + "\n";
  if (cfg.Fwmark != 0) t += "fwmark=" + std::to_string(cfg.Fwmark) + "\n";
  t += "replace_peers=true\n";
  t += "public_key=" + Hex(cfg.PeerKey) + "\n";
  t += "endpoint=" + cfg.Endpoint + "\n";
  t += "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  return t;
}

// Kept apart from UpFirst so that Up can run cfg.Protect before a keepalive interval is set.
// update_only changes the peer if it exists and does not create one.
std::string UpSecond(const UpConfig& cfg) {
  return "public_key=" + Hex(cfg.PeerKey) +
         "\nupdate_only=true\npersistent_keepalive_interval=" + std::to_string(cfg.KeepaliveSec) +
         "\n";
}

// No allowed_ip lines, so the peer keeps those it has.
std::string SetEndpoint(const Key& peer, const std::string& endpoint) {
  return "public_key=" + Hex(peer) + "\nupdate_only=true\nendpoint=" + endpoint + "\n";
}

std::string Kick(const Key& peer, const std::string& endpoint) {
  return SetEndpoint(peer, endpoint);
}

// Removing the peers discards their sessions along with their settings, so the allowed addresses
// and the keepalive have to be given again.
std::string ReplacePeer(const Key& peer, const std::string& endpoint, int keepalive) {
  return "replace_peers=true\npublic_key=" + Hex(peer) + "\nendpoint=" + endpoint +
         "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=" +
         std::to_string(keepalive) + "\n";
}

}  // namespace texts

// The second value is false when there has been no handshake; the age of 0 then means nothing.
std::pair<std::chrono::nanoseconds, bool> Stats::HandshakeAge(WallTime now) const {
  if (LastHandshake == WallTime{}) return {std::chrono::nanoseconds(0), false};
  return {now - LastHandshake, true};
}

// Picks four keys out of the configuration text and skips other lines. A value that does not parse
// counts as 0, and a repeated key overwrites the earlier value.
Stats ParseStats(const std::string& get_text) {
  Stats s;
  int64_t sec = 0, nsec = 0;
  std::istringstream in(get_text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "rx_bytes") {
      s.RxBytes = ParseNumber<uint64_t>(v);
    } else if (k == "tx_bytes") {
      s.TxBytes = ParseNumber<uint64_t>(v);
    } else if (k == "last_handshake_time_sec") {
      sec = ParseNumber<int64_t>(v);
    } else if (k == "last_handshake_time_nsec") {
      nsec = ParseNumber<int64_t>(v);
    }
  }
  // Zero seconds stands for no handshake, and LastHandshake then keeps the default value that
  // HandshakeAge and HandshakeSince test for. Otherwise both parts are added: 5 and 500000000 give
  // 5.5 s after the epoch.
  if (sec != 0) {
    s.LastHandshake = WallTime{} + std::chrono::duration_cast<WallTime::duration>(
                                       std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
  }
  return s;
}

// The slack accepts a handshake stamped slightly before `since`: for since = 100 s, 99.5 s counts
// and 99 s does not.
bool HandshakeSince(const Stats& s, WallTime since) {
  return s.LastHandshake != WallTime{} && s.LastHandshake > since - kHandshakeSlack;
}

base::Result<std::unique_ptr<Tunnel>> Up(std::shared_ptr<wireguard::Tun> tun,
                                         const logx::Logger& logger, UpConfig cfg) {
  std::unique_ptr<Tunnel> t(new Tunnel());
  t->log = logger.With("wg");
  t->bind = cfg.Bind ? cfg.Bind : wireguard::NewDefaultBind();
  t->tap_ = newTap(std::move(tun));
  wireguard::Logger devlog;
  // The logger is captured by copy, so the callback does not point into the Tunnel.
  devlog.error = [log = t->log](std::string_view line) { log.Warnf("{}", line); };
  // The device may get the reporting wrapper, while t->bind stays the inner bind, which is what
  // cfg.Protect receives.
  std::shared_ptr<wireguard::Bind> dev_bind = t->bind;
  if (cfg.OnListen) dev_bind = std::make_shared<ListenReportingBind>(t->bind, cfg.OnListen);
  wireguard::DeviceOptions devopts;
  devopts.crypto_workers = kCryptoWorkers;
  auto dev = wireguard::Device::Create(t->tap_, dev_bind, devlog, devopts);
  // The tap's pump is already running and no device exists that could close it, so it is closed
  // here.
  if (!dev) {
    (void)t->tap_->Close();
    return base::Fail("wg: device did not come up: " + dev.error().message());
  }
  t->dev = std::move(*dev);
  if (cfg.NoRoaming) t->dev->DisableSomeRoamingForBrokenMobileSemantics();
  t->peer = cfg.PeerKey;
  t->endpoint = cfg.Endpoint;
  t->keepalive = cfg.KeepaliveSec;
  t->probe_name_ = kit::build::kProbeName;
  // Every failure after the device is created goes through here, so the device is closed before
  // the error is returned.
  auto fail = [&](const std::string& prefix, const base::Error& e) {
    t->dev->Close();
    return base::Fail(prefix + e.message());
  };
  if (auto st = t->dev->IpcSet(texts::UpFirst(cfg)); !st)
    return fail("wg: configuration refused: ", st.error());
  if (auto st = t->dev->Up(); !st) return fail("wg: device did not come up: ", st.error());
  // Runs once the device is up and its bind open, but before UpSecond sets the keepalive.
  if (cfg.Protect) {
    if (auto st = cfg.Protect(*t->bind); !st) {
      return fail("wg: sockets could not be kept out of the tunnel: ", st.error());
    }
  }
  if (auto st = t->dev->IpcSet(texts::UpSecond(cfg)); !st)
    return fail("wg: keepalive refused: ", st.error());
  t->log.Infof("device up → {} keepalive={}s", cfg.Endpoint, cfg.KeepaliveSec);
  return t;
}

Tunnel::~Tunnel() { Close(); }

std::string Tunnel::Endpoint() {
  std::lock_guard lk(mu);
  return endpoint;
}

// mu is held over both the IpcSet and the assignment, so `endpoint` matches what the device
// accepted. A refused endpoint leaves the old one in place.
base::Status Tunnel::SetEndpoint(const std::string& ep) {
  std::lock_guard lk(mu);
  if (auto st = dev->IpcSet(texts::SetEndpoint(peer, ep)); !st) {
    return base::Fail("wg: endpoint " + ep + " refused: " + st.error().message());
  }
  endpoint = ep;
  dev->SendKeepalivesToPeersWithCurrentKeypair();
  log.Infof("endpoint → {}", ep);
  return {};
}

// The new key and endpoint are stored only after the device took them; after a refusal, Kick and
// Rehandshake go on using the old pair.
base::Status Tunnel::ReplacePeer(const Key& key, const std::string& ep) {
  std::lock_guard lk(mu);
  if (auto st = dev->IpcSet(texts::ReplacePeer(key, ep, keepalive)); !st) {
    return base::Fail("wg: peer replacement refused: " + st.error().message());
  }
  peer = key;
  endpoint = ep;
  log.Infof("peer replaced → {}", ep);
  return {};
}

// Forces a new handshake by replacing the peer with itself, which drops the current session. The
// values are copied in a block of their own because ReplacePeer takes mu itself.
base::Status Tunnel::Rehandshake() {
  Key p;
  std::string ep;
  {
    std::lock_guard lk(mu);
    p = peer;
    ep = endpoint;
  }
  return ReplacePeer(p, ep);
}

// A failed rebind is logged and the endpoint is applied all the same; only a refused endpoint
// makes the call fail.
base::Status Tunnel::Kick() {
  std::lock_guard lk(mu);
  if (auto st = dev->BindUpdate(); !st) log.Warnf("socket rebind failed: {}", st.error().message());
  if (auto st = dev->IpcSet(texts::Kick(peer, endpoint)); !st) {
    return base::Fail("wg: re-applying endpoint failed: " + st.error().message());
  }
  dev->SendKeepalivesToPeersWithCurrentKeypair();
  return {};
}

Stats Tunnel::Stats() {
  auto text = dev->IpcGet();
  // Empty stats read as no handshake, so a failed IpcGet makes WaitHandshake poll again. The wg::
  // is needed because the method's name hides the type here.
  if (!text) return wg::Stats{};
  return ParseStats(*text);
}

// Looks at the stats before the context, so a handshake that is already there counts even when ctx
// is done.
bool Tunnel::WaitHandshake(const base::Context& ctx, WallTime since) {
  for (;;) {
    if (HandshakeSince(Stats(), since)) return true;
    if (ctx.Done() || !ctx.Sleep(kHandshakeTick)) return false;
  }
}

// Gives each try per_try and restarts the handshake in between. With 5 s per try and a ctx of 12
// s, Rehandshake runs after about 5 and 10 s. `since` stays the same, so a handshake from an
// earlier try still counts.
bool Tunnel::AwaitHandshake(const base::Context& ctx, WallTime since,
                            std::chrono::nanoseconds per_try) {
  for (;;) {
    base::Context attempt = ctx.WithTimeout(per_try);
    const bool seen = WaitHandshake(attempt, since);
    attempt.Cancel();
    if (seen) return true;
    if (ctx.Done()) return false;
    if (auto st = Rehandshake(); !st) {
      log.Warnf("restarting the handshake failed: {}", st.error().message());
      return false;
    }
  }
}

// Sends a DNS query and an echo request through the tunnel until a DNS answer arrives or time runs
// out. Returns kProbeUseful for a DNS answer, kProbeNoDNS when only echo replies came, and
// kProbeNothing when nothing did.
int Tunnel::Probe(const base::Context& ctx, const std::string& tunnel_ip,
                  const std::string& resolver, std::chrono::nanoseconds timeout) {
  IPv4 tun_addr{}, dns_addr{};
  if (!ParseIPv4(tunnel_ip, tun_addr) || !ParseIPv4(resolver, dns_addr)) {
    log.Warnf("probe skipped: tunnel_ip={} dns={} are not IPv4", tunnel_ip, resolver);
    // Without IPv4 addresses no packet can be built, so the tunnel is not reported as failing.
    return kProbeUseful;
  }
  std::array<uint8_t, 6> r{};
  base::CryptoRandom().Fill(r);
  const uint16_t r0 = static_cast<uint16_t>((r[0] << 8) | r[1]);
  const uint16_t dns_id = static_cast<uint16_t>((r[2] << 8) | r[3]);
  const uint16_t echo_id = static_cast<uint16_t>((r[4] << 8) | r[5]);
  // For r0 = 65535 the remainder is 5535 and the port 25535.
  const uint16_t sport = static_cast<uint16_t>(kProbePortBase + r0 % kProbePortSpan);
  const uint32_t key = (uint32_t{echo_id} << 16) | sport;

  auto cap = std::make_shared<capture>();
  // Captures by value, because a Write on another thread may still hold the capture after Probe
  // has returned.
  cap->match = [=](std::span<const uint8_t> pkt) {
    return answerKind(pkt, dns_addr, tun_addr, key) != ProbeAnswer::kNone;
  };
  tap_->SetCapture(cap);
  // Removes the capture on every way out of the function.
  struct Uninstall {
    tap& t;
    ~Uninstall() { t.SetCapture(nullptr); }
  } uninstall{*tap_};

  const base::Context deadline = ctx.WithTimeout(timeout);
  const auto cancel_deadline = [&] { deadline.Cancel(); };
  bool anything = false;
  uint16_t n = 1;
  auto next_tick = std::chrono::steady_clock::now() + kProbeTick;
  // A full inject queue costs just this round's packet, as the next tick sends again. The query is
  // the same each time; the echo carries the new sequence number n.
  auto send = [&] {
    (void)tap_->Inject(dnsQuery(tun_addr, dns_addr, sport, dns_id, probe_name_));
    (void)tap_->Inject(icmpEcho(tun_addr, dns_addr, echo_id, n));
  };
  // The capture is already installed, so even a very quick answer is caught.
  send();
  for (;;) {
    if (deadline.Done()) {
      cancel_deadline();
      return anything ? kProbeNoDNS : kProbeNothing;
    }
    // Short waits so that the end of the time-out and a cancel are noticed promptly.
    const auto now = std::chrono::steady_clock::now();
    // At most 20 ms and not past the next tick: 5 ms before a tick it waits 5 ms. A tick already
    // missed gives a negative value, which becomes 0.
    auto wait = std::min<std::chrono::nanoseconds>(next_tick - now, 20ms);
    if (wait < std::chrono::nanoseconds(0)) wait = std::chrono::nanoseconds(0);
    if (auto pkt = cap->got.ReceiveFor(wait)) {
      anything = true;
      if (answerKind(*pkt, dns_addr, tun_addr, key) == ProbeAnswer::kDns) {
        cancel_deadline();
        return kProbeUseful;
      }
      // An echo reply shows that packets come back, but a DNS answer is still wanted.
      continue;
    }
    if (deadline.Done()) continue;
    if (std::chrono::steady_clock::now() >= next_tick) {
      ++n;
      // Counted from the previous tick and not from now, so a late round does not shift the 700 ms
      // rhythm.
      next_tick += kProbeTick;
      send();
    }
  }
}

// May be called directly and again by the destructor; the work is done once. dev is null when Up
// failed to create the device and the destructor cleans up.
void Tunnel::Close() {
  std::call_once(closed_, [&] {
    if (dev) dev->Close();
    log.Infof("device closed");
  });
}

// Returns 0 when the text cannot be had, lacks the key or holds no number after it.
uint16_t Tunnel::ListenPort() {
  auto text = dev->IpcGet();
  if (!text) return 0;
  size_t at = text->find("listen_port=");
  if (at == std::string::npos) return 0;
  try {
    // 12 is the length of "listen_port=". stoul stops at the first character that is not a digit,
    // so the lines that follow do not matter: "listen_port=51820" and a newline give 51820.
    return static_cast<uint16_t>(std::stoul(text->substr(at + 12)));
  } catch (...) {
    return 0;
  }
}

}  // namespace kelbo::wg
