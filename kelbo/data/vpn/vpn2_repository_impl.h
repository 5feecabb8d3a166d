// The repository over the daemon: it turns the daemon's states into the application's
// connection state and decides when a dial has succeeded or failed.
//
// A dial n is current while n is the newest dial and no disconnect came after it. While it
// runs it follows the state stream and polls "state" every 2 s; it fails when the daemon is
// not there (5 s liveness check), when the start call takes over 120 s, when no state of its
// own arrives within 15 s of the start, when no outcome arrives within 170 s, or when the
// daemon reports a fresh failure other than a cancellation. A dial that stops being current
// completes quietly: it reports, raises and records nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class Vpn2RepositoryImpl : public VpnRepository,
                           public std::enable_shared_from_this<Vpn2RepositoryImpl> {
 public:
  static constexpr toolkit::Duration kPollInterval = std::chrono::seconds(2);
  static constexpr toolkit::Duration kStartCap = std::chrono::seconds(120);
  static constexpr toolkit::Duration kOwnStateWindow = std::chrono::seconds(15);
  static constexpr toolkit::Duration kResultCap = std::chrono::seconds(170);
  static constexpr toolkit::Duration kReleaseCap = std::chrono::seconds(8);
  // A failed state this much older than the dial's start still counts as the dial's own.
  static constexpr int64_t kFreshSlackSeconds = 2;

  // Own it through std::shared_ptr: dials and subscriptions hold weak references to it.
  Vpn2RepositoryImpl(std::shared_ptr<Vpn2TunnelService> tunnel,
                     std::shared_ptr<PreferencesDataSource> preferences);
  ~Vpn2RepositoryImpl() override;

  toolkit::Stream<VpnConnectionState> observeState() override;
  VpnConnectionState lastState() const override { return lastState_; }
  const std::vector<VpnServer>& cachedServers() const override { return servers_; }
  const std::vector<VpnChain>& chains() const override { return chains_; }
  const std::optional<VpnFailure>& lastFailure() const override { return lastFailure_; }

  toolkit::Future<VpnConnectionState> syncState() override;
  toolkit::Future<void> connect(VpnServer server) override;
  toolkit::Future<void> connectChain(VpnServer entry, VpnServer exit) override;
  using VpnRepository::disconnect;
  toolkit::Future<void> disconnect(std::string reason) override;
  toolkit::Future<void> releaseAccess() override;
  toolkit::Future<std::vector<VpnServer>> fetchServers() override;

  bool extensionNeedsApproval() const override;
  toolkit::Future<std::string> refreshExtensionStatus() override;
  toolkit::Future<bool> needsPermissionExplainer() override;
  toolkit::Future<void> notePermissionExplained() override;
  toolkit::Future<void> openExtensionSettings() override;

  // The application's failure for a daemon failure: the outcome decides first, then the stage.
  static VpnFailure fromVpn2(const tunnel_client::Vpn2Failure& failure);

 private:
  struct Dial;

  void listen();
  // `at`: the daemon's stamp of the state it comes from, or kOwnAction for the repository's own.
  static constexpr int64_t kOwnAction = INT64_MAX;
  void publish(VpnConnectionState state, int64_t at = kOwnAction);
  void onVpn2State(const tunnel_client::Vpn2State& state);
  bool isCurrent(int64_t n) const { return n == dialsStarted_ && n > dialsCancelled_; }
  toolkit::Future<void> dial(VpnServer server, std::string entry);
  toolkit::Future<std::optional<tunnel_client::Vpn2Failure>> connectWireGuard(int64_t n,
                                                                              std::string iso,
                                                                              bool killSwitch,
                                                                              std::string entry);
  void consider(Dial& dial, const tunnel_client::Vpn2State& state);
  void noteDialled(const std::string& reason);

  std::shared_ptr<Vpn2TunnelService> tunnel_;
  std::shared_ptr<PreferencesDataSource> preferences_;
  std::vector<VpnServer> servers_;
  std::vector<VpnChain> chains_;
  bool live_ = false;
  VpnConnectionState lastState_ = VpnConnectionState::disconnected;
  // Calls to "state" in flight, each with what was published since it began.
  struct StateCallSince {
    bool published = false;
    int64_t newestAt = INT64_MIN;
  };
  std::map<uint64_t, StateCallSince> stateCalls_;
  uint64_t stateCallsStarted_ = 0;
  toolkit::StreamController<VpnConnectionState> states_;
  toolkit::StreamSubscription daemonSubscription_;
  bool dialling_ = false;
  int64_t dialsStarted_ = 0;
  int64_t dialsCancelled_ = 0;
  std::optional<VpnServer> pendingServer_;
  std::optional<VpnFailure> lastFailure_;
  bool stopRequested_ = false;
};

}  // namespace kelbo::app
