/*
 * Connects the engine to the service client and the knock prober, and dials the client's sockets.
 * MakeServiceApi fills a hub::Config whose callbacks go back to the Engine for catalog addresses,
 * time, events and dialing, and wraps the client in HubApi. The callbacks and the prober factory
 * hold the Engine by reference, so it must outlive what they are given to. DialMarked makes the
 * TCP connections and runs the engine's control hook on a socket before it connects.
 */
#include "kelbo-engine/core/adapters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "kelbo-engine/base/lookup.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/hub/client.h"
#include "kelbo-engine/ladder/knock.h"

namespace kelbo::core {

namespace {
using namespace std::chrono_literals;
// One limit for a whole dial: the name lookup and the tries at all resolved addresses share it.
constexpr auto kDialTimeout = 10s;

// Forwards to hub::Client and turns its bootstrap answer into the engine's own type, so the engine
// depends only on ServiceApi.
class HubApi : public ServiceApi {
 public:
  explicit HubApi(hub::Config cfg) : client_(std::move(cfg)) {}
  base::Result<BootstrapAnswer> Bootstrap(const base::Context& ctx,
                                          const std::string& etag) override {
    auto r = client_.Bootstrap(ctx, etag);
    if (!r) return std::unexpected(r.error());
    return BootstrapAnswer{r->not_modified, r->envelope, r->etag};
  }
  base::Result<hub::Access> Access(const base::Context& ctx) override {
    return client_.Access(ctx);
  }
  void Release(const base::Context& ctx) override { client_.Release(ctx); }
  base::Result<int> Telemetry(const base::Context& ctx, const std::string& batch_id,
                              const std::vector<std::string>& lines) override {
    return client_.Telemetry(ctx, batch_id, lines);
  }

 private:
  hub::Client client_;
};

bool IsLiteralHost(std::string_view address) {
  std::string host(address);
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Dials with the engine's control hook applied to the socket before it connects, so that the
// daemon can mark it to bypass the tunnel.
base::Result<hub::Socket> DialMarked(const base::Context& ctx, std::string_view address,
                                     const ladder::ControlFunc& control) {
  std::string host(address), port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string::npos) return base::Fail("dial: bad address " + std::string(address));
    // Skips the "]:" pair. In "[::1]:443" the bracket is at index 4, so the port starts at 6 and
    // the host becomes "::1"; "[::1]" alone leaves the port empty.
    port = host.size() > close + 2 ? host.substr(close + 2) : "";
    host = host.substr(1, close - 1);
  } else {
    auto colon = host.rfind(':');
    if (colon == std::string::npos)
      return base::Fail("dial: missing port in " + std::string(address));
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // The caller's deadline (the client's own limit on the first dial included) bounds the name
  // lookup as well as the connect.
  auto dctx = ctx.WithTimeout(kDialTimeout);
  auto addrs = base::LookupHost(dctx, host, port);
  if (!addrs) {
    return base::Fail("dial tcp " + std::string(address) + ": " + addrs.error().message());
  }
  std::string last = "no address";
  for (const base::ResolvedAddress& ra : *addrs) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&ra.addr);
    // Non-blocking, so that connect returns at once and the wait below can also watch the context.
    int fd = ::socket(ra.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    // `s` carries the descriptor from here on; no path below closes fd itself.
    hub::Socket s(fd);
    if (control) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src =
          ra.family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
      ::inet_ntop(ra.family, src, buf, sizeof buf);
      std::string numeric = ra.family == AF_INET6 ? "[" + std::string(buf) + "]:" + port
                                                  : std::string(buf) + ":" + port;
      // A refusal by the hook ends the whole dial, unlike a failed connect, which moves on to the
      // next address. Going on would send traffic from a socket the hook did not accept.
      if (auto st = control(ra.family == AF_INET ? "tcp4" : "tcp6", numeric, fd); !st) {
        return std::unexpected(st.error());
      }
    }
    if (::connect(fd, sa, ra.len) != 0 && errno != EINPROGRESS) {
      last = base::ErrnoText(errno);
      continue;
    }
    // The second entry is the context's descriptor, so a cancellation wakes the poll before the
    // connect settles.
    pollfd p[2] = {{fd, POLLOUT, 0}, {dctx.Fd(), POLLIN, 0}};
    while (!dctx.Done()) {
      int pr = ::poll(p, 2, dctx.PollTimeoutMs(-1));
      // A signal restarts the wait with a freshly computed timeout, so interruptions do not
      // lengthen the limit.
      if (pr < 0 && errno == EINTR) continue;
      break;
    }
    if (dctx.Done()) return base::Fail("dial tcp " + std::string(address) + ": i/o timeout");
    // A refused connect also makes the socket ready. Only SO_ERROR tells success (0) from failure,
    // and reading it clears the error.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = base::ErrnoText(err);
      continue;
    }
    // The socket goes back still in non-blocking mode.
    return s;
  }
  return base::Fail("dial tcp " + std::string(address) + ": " + last);
}
}  // namespace

base::Result<std::shared_ptr<ServiceApi>> MakeServiceApi(Engine& e) {
  const Config& c = e.cfg();
  hub::Config hc;
  hc.APIBase = c.APIBase;
  // Looks the catalog up on each call, so a newer one takes effect without rebuilding the client.
  // With no catalog yet both lists are empty.
  hc.Endpoints = [&e] {
    hub::Endpoints ep;
    if (auto cat = e.AnyCatalog()) {
      ep.base_urls = cat->api.base_urls;
      ep.addresses = cat->api.addresses;
    }
    return ep;
  };
  hc.Platform = c.Platform;
  hc.AppVersion = c.AppVersion;
  hc.OSVersion = c.OSVersion;
  hc.TenantKey = c.TenantKey;
  hc.Identity = e.idsShared();
  hc.Clock = e.serverClock();
  // The Resolve hook sees only literal addresses and may replace them; host names go unchanged to
  // the lookup in DialMarked.
  hc.Dial = [&e](const base::Context& ctx, std::string_view, std::string_view address) {
    std::string addr(address);
    if (e.cfg().Hooks.Resolve && IsLiteralHost(addr)) addr = e.cfg().Hooks.Resolve(addr);
    return DialMarked(ctx, addr, e.cfg().Hooks.Control);
  };
  hc.OnEvent = [&e](const std::string& event, const std::string& reason) {
    e.rec().Lifecycle(event, e.startedBy(), reason, e.sessionID(), -1);
  };
  hc.Log = c.Log;
  hc.Now = [&e] { return e.localNow(); };
  hc.CAPem = c.Parts.ExtraCAPem;
  return std::shared_ptr<ServiceApi>(std::make_shared<HubApi>(std::move(hc)));
}

// Makes a new prober for each key pair. The hooks are read when the factory is called, not when it
// is created.
ProberFactory DefaultProberFactory(Engine& e) {
  return [&e](const base::Bytes& priv,
              const base::Bytes& node_pub) -> std::unique_ptr<ladder::Prober> {
    auto p = std::make_unique<ladder::WGProber>();
    p->PrivateKey = priv;
    p->NodePublicKey = node_pub;
    p->Sockets = e.cfg().Hooks.Sockets;
    p->Control = e.cfg().Hooks.Control;
    return p;
  };
}

// Reads the threads from /proc. If the directory cannot be opened the result is empty, and a file
// that cannot be read leaves its field empty.
std::string DumpTasks(size_t max) {
  std::string out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto read = [&](const char* name) {
      std::ifstream f(t.path() / name);
      std::string s;
      std::getline(f, s);
      return s;
    };
    out += "task " + t.path().filename().string() + " (" + read("comm") +
           ") wchan=" + read("wchan") + " syscall=" + read("syscall") + " | ";
    // Stops reading once enough text is there; the last entry may overshoot and is cut below. With
    // max 100 and entries of 70 bytes, two are read and the 140 bytes are cut to 100.
    if (out.size() >= max) break;
  }
  if (out.size() > max) out.resize(max);
  return out;
}

}  // namespace kelbo::core
