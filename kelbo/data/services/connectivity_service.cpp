/*
 * Answers questions about the network from two sources: the platform's interface list and short
 * TCP probes. Each reported list goes through onKinds() to three streams, while the asynchronous
 * checks read the current list on demand. hasConnection() combines list, probe and tunnel state,
 * and waitForConnection() repeats it. When a check cannot tell, it mostly assumes that a network
 * exists, so that a failed reading is not shown as an outage.
 */
#include "kelbo/data/services/connectivity_service.h"

#include <gio/gio.h>

#include <algorithm>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/gobject_ptr.h"
#include "kelbo/toolkit/log_text.h"
#include "kelbo/toolkit/loop.h"

#ifndef KELBO_WEB_HOST_TEXT
// A build may define this text and the one below; fromBuild() takes both as they are at compile
// time.
#define KELBO_WEB_HOST_TEXT "kelbo.app"
#endif
#ifndef KELBO_PUBLIC_RESOLVER_TEXT
#define KELBO_PUBLIC_RESOLVER_TEXT "1.1.1.1"
#endif

namespace kelbo::app {

using toolkit::Future;

namespace {

void Log(const std::string& line) { core::CrashLog::write(line); }

std::string ErrorText() { return toolkit::describeError(std::current_exception()); }

// True for an empty list as well, since all_of over nothing is true: [] and [none] both mean
// offline.
bool NoInterface(const std::vector<NetworkKind>& kinds) {
  return std::all_of(kinds.begin(), kinds.end(),
                     [](NetworkKind k) { return k == NetworkKind::none; });
}

// A tunnel interface does not count as a network by itself: [vpn] gives false, [wifi, vpn] gives
// true, and an empty list gives false.
bool UnderlyingNetwork(const std::vector<NetworkKind>& kinds) {
  return std::any_of(kinds.begin(), kinds.end(),
                     [](NetworkKind k) { return k != NetworkKind::none && k != NetworkKind::vpn; });
}

}  // namespace

ProbeTargets ProbeTargets::fromBuild() {
  return ProbeTargets{KELBO_WEB_HOST_TEXT, KELBO_PUBLIC_RESOLVER_TEXT, 443};
}

// The connect callback is the one place that completes the future. A time-out only cancels the
// connect, which then ends in that same callback with an error, so the result is set once
// whichever comes first.
Future<bool> probeTcp(std::string host, std::uint16_t port, toolkit::Duration timeout,
                      std::shared_ptr<std::string> error) {
  struct Op {
    toolkit::Completer<bool> done;
    toolkit::GObjectPtr<GCancellable> cancel;
    toolkit::Timer timer;
    bool timedOut = false;
    std::shared_ptr<std::string> error;
  };
  auto op = std::make_shared<Op>();
  op->cancel = toolkit::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  op->error = std::move(error);
  auto client = toolkit::GObjectPtr<GSocketClient>::adopt(g_socket_client_new());
  // A probe asks whether this machine reaches the host itself, not whether a proxy does.
  g_socket_client_set_enable_proxy(client.get(), FALSE);
  // The timer lives inside Op, so a strong pointer here would form a cycle. With the weak one, a
  // timer that outlives the operation does nothing.
  op->timer = toolkit::Timer::oneShot(timeout, [weak = std::weak_ptr<Op>(op)] {
    if (auto o = weak.lock()) {
      o->timedOut = true;
      g_cancellable_cancel(o->cancel.get());
    }
  });
  auto future = op->done.future();
  // GIO passes the callback a bare pointer, so a shared_ptr on the heap travels through it and
  // keeps Op alive until the connect ends. release() below gives it up and the callback's
  // unique_ptr takes it back, freeing it on both return paths.
  auto holder = std::make_unique<std::shared_ptr<Op>>(op);
  g_socket_client_connect_to_host_async(
      client.get(), host.c_str(), port, op->cancel.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Op>> holder(static_cast<std::shared_ptr<Op>*>(data));
        Op& op = **holder;
        // Stopped first, so that a finished connect is not marked as timed out.
        op.timer.cancel();
        GError* raw = nullptr;
        GSocketConnection* connection =
            g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &raw);
        // Takes ownership of the error, if there is one, so that it is freed on every path.
        toolkit::GErrorPtr err(raw);
        if (connection) {
          // Established is all a probe needs to know; nothing is sent.
          g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
          // The finish call returned a reference of our own; closing the stream does not drop it.
          g_object_unref(connection);
          op.done.complete(true);
          return;
        }
        // A time-out reaches this point as a cancelled connect, so timedOut is what lets the text
        // name the real cause.
        if (op.error) {
          *op.error = op.timedOut ? std::string("connect timed out")
                                  : std::string(err ? err->message : "connect failed");
        }
        op.done.complete(false);
      },
      holder.release());
  return future;
}

ConnectivityService::ConnectivityService(std::shared_ptr<NetworkKindsSource> kinds,
                                         std::function<VpnConnectionState()> lastState,
                                         std::shared_ptr<DebugSettings> debug, ProbeTargets targets)
    : kinds_(std::move(kinds)),
      lastState_(std::move(lastState)),
      debug_(std::move(debug)),
      targets_(std::move(targets)) {
  subscription_ =
      kinds_->changes().listen([this](const std::vector<NetworkKind>& kinds) { onKinds(kinds); });
}

// The listener holds a bare this, so it must be gone before the members are.
ConnectivityService::~ConnectivityService() { subscription_.cancel(); }

void ConnectivityService::onKinds(const std::vector<NetworkKind>& kinds) {
  // Values are passed on unfiltered, repeats included; a listener that wants changes has to
  // compare for itself, as the auto-connect join test does.
  wifi_.add(holds(kinds, NetworkKind::wifi));
  underlying_.add(UnderlyingNetwork(kinds));
  // Each evaluation is logged, so only for someone who listens.
  if (underTunnel_.hasListener()) underTunnel_.add(evaluateUnderTunnel(kinds));
}

bool ConnectivityService::evaluateUnderTunnel(const std::vector<NetworkKind>& kinds) {
  const bool under = UnderlyingNetwork(kinds);
  Log("T4R-180: interfaces " + kindsText(kinds) +
      " → network under the tunnel=" + toolkit::boolText(under) + " (apple=false)");
  return under;
}

Future<bool> ConnectivityService::probeWebHost() {
  // Kept alive across the waits when shared (as the service locator holds it).
  auto self = weak_from_this().lock();
  toolkit::Stopwatch watch;
  // Shared with the probe, which fills it before it completes with false, so the text is ready
  // when the log line reads it.
  auto error = std::make_shared<std::string>();
  const bool ok = co_await probeTcp(targets_.webHost, targets_.port, kProbeTimeout, error);
  if (!ok) {
    Log("connectivity: probe to " + targets_.webHost + " failed after " +
        std::to_string(watch.elapsedMilliseconds()) + "ms: " + *error);
  }
  co_return ok;
}

Future<bool> ConnectivityService::hasConnection() {
  auto self = weak_from_this().lock();
  std::vector<NetworkKind> kinds;
  try {
    kinds = co_await kinds_->current();
  } catch (...) {
    Log("connectivity check failed: " + ErrorText());
    // An unreadable list says nothing about the network, so the answer is online, and no probe is
    // made.
    co_return true;
  }
  const std::string text = kindsText(kinds);
  if (NoInterface(kinds)) {
    Log("connectivity: " + text + " → offline (no interface)");
    co_return false;
  }
  const bool online = co_await probeWebHost();
  // Read after the probe, so the verdict uses the tunnel's state at that moment and not the one
  // from up to 4 s earlier. Without a callback the state counts as disconnected, and a failed
  // probe then means offline.
  const VpnConnectionState state = lastState_ ? lastState_() : VpnConnectionState::disconnected;
  // A successful probe settles it in every state. A failed one counts only while disconnected; in
  // other states, error included, the code below answers true.
  if (online || state == VpnConnectionState::disconnected) {
    Log("connectivity: " + text + " → online=" + toolkit::boolText(online) +
        " (probed; the interface list alone cannot tell a working network from a blocked one)");
    co_return online;
  }
  // While our tunnel owns the routes (or the kill switch blocks them) a failed probe proves
  // nothing.
  Log("connectivity: " + text + " → probe failed but our tunnel is " + std::string(name(state)) +
      " — inconclusive, treating as online");
  co_return true;
}

Future<bool> ConnectivityService::reachableThroughTunnel() {
  auto self = weak_from_this().lock();
  // Both at once; the resolver's address needs no name resolution, so it still answers when
  // resolution is what fails.
  auto web = probeTcp(targets_.webHost, targets_.port, kProbeTimeout);
  auto resolver = probeTcp(targets_.resolverAddress, targets_.port, kProbeTimeout);
  // Both connects are already running, so waiting for them in turn takes about 4 s at worst, not
  // 8.
  const bool webOk = co_await web;
  const bool resolverOk = co_await resolver;
  if (webOk || resolverOk) co_return true;
  Log("T4R-180: neither " + targets_.webHost + " nor " + targets_.resolverAddress +
      " answered through the tunnel");
  co_return false;
}

Future<bool> ConnectivityService::waitForConnection() {
  auto self = weak_from_this().lock();
  toolkit::Stopwatch watch;
  int probes = 0;
  while (true) {
    const bool online = co_await hasConnection();
    ++probes;
    if (online) break;
    // Tested only after a probe, so the limit does not cut one short. If each probe fails at once,
    // they run at 0, 2, … 20 s, which makes 11. If each takes the full 4 s, the fourth starts at
    // 18 s and the answer comes at about 22 s.
    if (watch.elapsed() >= kWaitForConnection) {
      Log("T4R-112: still no network after " + std::to_string(probes) + " probes over " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(kWaitForConnection).count()) +
          "s — this one is real, telling the user");
      co_return false;
    }
    co_await toolkit::delay(kWaitBetweenProbes);
  }
  if (probes > 1) Log("T4R-112: network arrived on probe " + std::to_string(probes));
  co_return true;
}

Future<bool> ConnectivityService::isOnWifi() {
  auto self = weak_from_this().lock();
  try {
    const auto kinds = co_await kinds_->current();
    co_return holds(kinds, NetworkKind::wifi);
  } catch (...) {
    Log("wifi check failed: " + ErrorText());
  }
  // An unreadable list counts as not on Wi-Fi, so a caller does not take a failed reading for a
  // join.
  co_return false;
}

Future<bool> ConnectivityService::hasUnderlyingNetwork() {
  auto self = weak_from_this().lock();
  try {
    const auto kinds = co_await kinds_->current();
    co_return UnderlyingNetwork(kinds);
  } catch (...) {
    Log("T4R-105: underlying network check failed: " + ErrorText());
  }
  co_return true;
}

Future<bool> ConnectivityService::hasNetworkUnderTunnel() {
  auto self = weak_from_this().lock();
  try {
    const auto kinds = co_await kinds_->current();
    co_return evaluateUnderTunnel(kinds);
  } catch (...) {
    Log("T4R-180: network-under-tunnel check failed: " + ErrorText());
  }
  // As in hasUnderlyingNetwork(), a list that cannot be read gives true, so an error here is not
  // reported as a lost network.
  co_return true;
}

}  // namespace kelbo::app
