// The Multi Hop tab's state holder. It builds a chain of two countries from a grid of at most
// six (only published pairs when the catalog has any), keeps it across showings in the
// preferences, and dials, re-dials or takes down the tunnel for it. It remembers the chain of
// the last dial that came up, and trusts that memory only while the tunnel side still records
// that chain's exit as the current server.
//
// Own it through std::shared_ptr, call onInit() once, and close() it when the tab goes. A dial
// it started runs on after close; its end then stores and emits nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/presentation/multihop/multi_hop_state.h"
#include "kelbo/toolkit/cubit.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AnalyticsService;
class KillSwitchService;
class PreferencesDataSource;
class VpnRepository;

class MultiHopCubit : public toolkit::Cubit<MultiHopState> {
 public:
  static constexpr std::size_t kGridSize = 6;

  MultiHopCubit(std::shared_ptr<VpnRepository> repository,
                std::shared_ptr<KillSwitchService> killSwitch,
                std::shared_ptr<PreferencesDataSource> preferences,
                std::shared_ptr<AnalyticsService> analytics);
  ~MultiHopCubit() override;

  // Follows the tunnel's state, seeds the dialled chain and loads the grid.
  toolkit::Future<void> onInit();
  void toggleServer(const VpnServer& server);
  void removeHop(const VpnServer& server);
  // Picks a chain at random among the pairs whose two ends are in the grid (any two grid
  // countries when no pairs are published).
  void aiShuffle();
  // The main button: dial, re-dial or disconnect, as the state calls for.
  toolkit::Future<void> connect();
  bool dialInFlight() const { return dialInFlight_; }
  toolkit::Future<void> close() override;

 private:
  void update(const MultiHopState::Changes& changes);
  toolkit::Future<void> load();
  std::vector<std::string> resolveDialledChain() const;
  void restoreChain(const std::vector<VpnServer>& all);
  std::vector<VpnServer> grid(const std::vector<VpnServer>& all) const;
  void setChain(std::vector<VpnServer> chain);
  toolkit::Future<void> disconnectForUser();

  std::shared_ptr<VpnRepository> repository_;
  std::shared_ptr<KillSwitchService> killSwitch_;
  std::shared_ptr<PreferencesDataSource> preferences_;
  std::shared_ptr<AnalyticsService> analytics_;
  toolkit::StreamSubscription stateSubscription_;
  bool dialInFlight_ = false;
};

}  // namespace kelbo::app
