/*
 * Passes the application's tunnel calls on to the current platform and turns most errors into a
 * log line and a fallback value, so callers seldom need to catch. Two calls still report errors:
 * connect hands back the platform's own future, and disconnect rethrows a stuck profile. The
 * platform is looked up on each call, so a replaced one is used from the next call on. The last
 * extension status is the one value kept between calls.
 */
#include "kelbo/data/vpn/vpn2_tunnel_service.h"

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/log_text.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/tunnel_client/service_vpn_platform.h"
#include "kelbo/tunnel_client/tunnel_platform.h"

namespace kelbo::app {

namespace {

using toolkit::Future;
using tunnel_client::TunnelPlatform;
using tunnel_client::Vpn2Catalog;
using tunnel_client::Vpn2State;

void log(const std::string& line) { core::CrashLog::write(line); }

std::string describe(std::exception_ptr e) { return toolkit::describeError(e); }

// The cap ends the wait, not the work; a late failure of the work is nobody's business then.
template <class T>
Future<T> capped(Future<T> work, toolkit::Duration cap) {
  // Has to come before the move, while work still refers to the future.
  work.ignore();
  return toolkit::withTimeout(std::move(work), cap);
}

}  // namespace

toolkit::Stream<Vpn2State> Vpn2TunnelService::states() {
  return TunnelPlatform::instance()->vpn2States();
}

// An empty result means that the daemon gave no usable answer within the cap. Callers must keep it
// apart from an idle state, which is a real answer.
Future<std::optional<Vpn2State>> Vpn2TunnelService::state() {
  try {
    co_return co_await capped(TunnelPlatform::instance()->vpn2State(), kStateCap);
  } catch (...) {
    log("T4R-174: vpn2 state query failed: " + describe(std::current_exception()));
  }
  co_return std::nullopt;
}

Future<void> Vpn2TunnelService::connect(std::string country, std::string entryCountry,
                                        bool killSwitch) {
  // Built first, because both country strings are moved into the call below.
  std::string line = "T4R-174: vpn2 connect country=" + country;
  if (!entryCountry.empty()) line += " entry=" + entryCountry;
  line += " killSwitch=" + toolkit::boolText(killSwitch);
  log(line);
  // Neither capped nor caught here: the repository applies its own 120 s cap and turns an error
  // into the dial's failure.
  return TunnelPlatform::instance()->vpn2Connect(std::move(country), std::move(entryCountry),
                                                 killSwitch, false);
}

// A stuck profile is the one error the caller sees, since the tunnel may then still be up. A
// timeout or another error is logged and the call completes as if the stop had worked.
Future<void> Vpn2TunnelService::disconnect(std::string reason) {
  log("T4R-174: vpn2 disconnect reason=" + reason + " disarm=false");
  std::exception_ptr stuck;
  try {
    co_await capped(TunnelPlatform::instance()->vpn2Disconnect(reason), kDisconnectCap);
  } catch (const tunnel_client::Vpn2ProfileStuck&) {
    log("T4R-174: the stop was refused — the profile did not obey");
    stuck = std::current_exception();
  } catch (...) {
    log("T4R-174: vpn2 disconnect did not answer cleanly: " + describe(std::current_exception()));
  }
  if (stuck) std::rethrow_exception(stuck);
}

Future<void> Vpn2TunnelService::release() {
  try {
    // Waits without a cap of its own; the repository gives up on this call after 8 s.
    co_await TunnelPlatform::instance()->vpn2Release();
  } catch (...) {
    log("T4R-174: release failed (ignored): " + describe(std::current_exception()));
  }
}

Future<void> Vpn2TunnelService::flush() {
  try {
    const int64_t sent = co_await capped(TunnelPlatform::instance()->vpn2Flush(), kFlushCap);
    log("T4R-174: telemetry flush sent=" + std::to_string(sent));
  } catch (...) {
    log("T4R-174: telemetry flush failed: " + describe(std::current_exception()));
  }
}

// Does not throw: a failed call becomes a catalog that carries the error text, which the caller
// has to check before using the lists.
Future<Vpn2Catalog> Vpn2TunnelService::catalog(bool force) {
  Vpn2Catalog catalog;
  try {
    // Even an unforced call sends a refresh value, 1; forcing sends 2.
    catalog = co_await capped(TunnelPlatform::instance()->vpn2Catalog(force ? 2 : 1), kCatalogCap);
  } catch (...) {
    const std::string error = describe(std::current_exception());
    log("T4R-174: catalog call failed: " + error);
    co_return Vpn2Catalog::failed(error);
  }
  std::string countries;
  for (const auto& c : catalog.countries()) {
    if (!countries.empty()) countries += ",";
    countries += c.iso();
  }
  std::string chains;
  // Pairs are logged as the catalog gives them, such as DE>US,DE>XX, even if a country is missing
  // from the list.
  for (const auto& c : catalog.chains()) {
    if (!chains.empty()) chains += ",";
    chains += c.entry() + ">" + c.exit();
  }
  std::string line = "T4R-174: catalog v" + std::to_string(catalog.version()) +
                     " countries=" + countries + " chains=" + chains;
  if (catalog.error()) line += " error=" + *catalog.error();
  log(line);
  co_return catalog;
}

Future<bool> Vpn2TunnelService::hasProfile() {
  try {
    co_return co_await capped(TunnelPlatform::instance()->vpn2HasProfile(), kHasProfileCap);
  } catch (...) {
    log("T4R-174: hasProfile call failed: " + describe(std::current_exception()));
  }
  // A failed or late check counts as having a profile, so false is returned only when the platform
  // itself said so.
  co_return true;
}

Future<void> Vpn2TunnelService::note() {
  try {
    co_await TunnelPlatform::instance()->vpn2Note(
        tunnel_client::ServiceVpnPlatform::kPermissionNote, {});
  } catch (...) {
    log("T4R-174: telemetry note \"vpn_permission_explained\" failed: " +
        describe(std::current_exception()));
  }
}

Future<std::string> Vpn2TunnelService::refreshExtensionStatus() {
  try {
    // Assigned only when the call succeeds. After an error the previous status stays and is
    // returned again.
    extensionStatus_ = co_await TunnelPlatform::instance()->vpn2ExtensionStatus();
  } catch (...) {
    log("T4R-174: system extension status unavailable: " + describe(std::current_exception()));
  }
  co_return extensionStatus_;
}

Future<void> Vpn2TunnelService::openExtensionSettings() {
  try {
    co_await TunnelPlatform::instance()->vpn2OpenExtensionSettings();
  } catch (...) {
    log("T4R-174: could not open the extension settings: " + describe(std::current_exception()));
  }
}

// Empty when the call fails, so a missing log does not stop the caller that gathers it.
Future<std::optional<std::string>> Vpn2TunnelService::logPath() {
  try {
    co_return co_await TunnelPlatform::instance()->vpn2LogPath();
  } catch (...) {
    log("service log not gathered: " + describe(std::current_exception()));
  }
  co_return std::nullopt;
}

bool Vpn2TunnelService::isSupported() const {
  return !TunnelPlatform::instance()->isChannelVariant();
}

}  // namespace kelbo::app
