/*
 * Dials a server when the machine goes from no Wi-Fi to Wi-Fi. Reports from the connectivity
 * stream and the start-up check both go through joinTest(), which finds the change and applies the
 * user's setting and the armed flag. autoConnect() then fetches the catalog, chooses a server and
 * connects, with busy_ keeping a second dial out.
 */
#include "kelbo/data/services/auto_connect_service.h"

#include <optional>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/log_text.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

using toolkit::Future;

namespace {

void Log(const std::string& line) { core::CrashLog::write(line); }

// The last server that reached connected, when the catalog still lists it; else the first.
std::optional<VpnServer> ChooseServer(const std::vector<VpnServer>& servers,
                                      const PreferencesDataSource& prefs) {
  if (servers.empty()) return std::nullopt;
  const auto lastId = prefs.lastServerId();
  const auto lastHost = prefs.lastServerHost();
  // An id recorded together with a different host is not looked up, so the first server is used;
  // an id with no recorded host is still looked up.
  if (lastId && (!lastHost || *lastHost == PreferencesDataSource::kServerHost)) {
    for (const auto& server : servers) {
      if (server.id() == *lastId) return server;
    }
  }
  return servers.front();
}

}  // namespace

AutoConnectService::AutoConnectService(std::shared_ptr<PreferencesDataSource> prefs,
                                       std::shared_ptr<VpnRepository> repository,
                                       std::shared_ptr<ConnectivityService> connectivity)
    : prefs_(std::move(prefs)),
      repository_(std::move(repository)),
      connectivity_(std::move(connectivity)) {}

Future<void> AutoConnectService::start() {
  // Kept alive across the waits when shared (as the service locator holds it).
  auto self = weak_from_this().lock();
  armed_ = true;
  // A repeated start() keeps the live subscription; a second one would report each change twice.
  if (!wifiSubscription_.isActive()) {
    wifiSubscription_ =
        connectivity_->onWifiChanged().listen([this](bool onWifi) { joinTest(onWifi); });
  }
  // Being on Wi-Fi at start-up counts as a join.
  const bool onWifi = co_await connectivity_->isOnWifi();
  // If the stream already reported Wi-Fi during the wait, wasOnWifi_ is true by now and this call
  // is no second join.
  joinTest(onWifi);
}

void AutoConnectService::arm() {
  if (!armed_) Log("T4R-19: auto-connect re-armed (user connect)");
  armed_ = true;
}

void AutoConnectService::disarm() {
  if (armed_) Log("T4R-19: auto-connect disarmed (deliberate disconnect)");
  armed_ = false;
}

void AutoConnectService::joinTest(bool onWifi) {
  const bool joined = onWifi && !wasOnWifi_;
  // Stored before the setting and armed_ are looked at, so a refused join is used up: turning
  // either on later dials nothing until Wi-Fi is left and joined again. Reports of true, true,
  // false, true hold two joins, the first and the last.
  wasOnWifi_ = onWifi;
  if (!joined) return;
  if (!prefs_->autoConnectWifi()) return;
  if (!armed_) {
    Log("T4R-19: Wi-Fi joined but auto-connect disarmed → staying off");
    return;
  }
  // The join test does not wait for the dial.
  toolkit::unawaited(autoConnect());
}

Future<void> AutoConnectService::autoConnect() {
  auto self = weak_from_this().lock();
  if (busy_) co_return;
  const VpnConnectionState state = repository_->lastState();
  if (state == VpnConnectionState::connected || state == VpnConnectionState::connecting) {
    Log("T4R-102: Wi-Fi join ignored — the tunnel is already " + std::string(name(state)) +
        ", nothing to auto-connect");
    co_return;
  }
  // No wait lies between the busy_ test and this line, so two joins on the loop cannot both get
  // through.
  busy_ = true;
  try {
    const auto servers = co_await repository_->fetchServers();
    const auto server = ChooseServer(servers, *prefs_);
    if (server) {
      Log("T4R-19: Auto-connect on Wi-Fi → " + server->name() +
          " (armed=" + toolkit::boolText(armed_) +
          " state=" + std::string(name(repository_->lastState())) + ")");
      co_await repository_->connect(*server);
    }
  } catch (...) {
    // Errors end here because nobody awaits this future, and so that busy_ is cleared below; left
    // set, it would block every later join.
    Log("auto-connect failed: " + toolkit::describeError(std::current_exception()));
  }
  busy_ = false;
}

}  // namespace kelbo::app
