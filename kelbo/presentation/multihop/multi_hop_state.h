// What the Multi Hop tab shows: the grid of at most six countries, the published pairs, the
// user's chain of up to two hops, the chain of the last two-hop dial that came up, and the
// tunnel's state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelbo/domain/vpn/vpn_models.h"

namespace kelbo::app {

struct MultiHopState {
  std::vector<VpnServer> servers;  // the grid
  std::vector<VpnChain> chains;    // the published pairs
  std::vector<VpnServer> chain;    // first hop (entry), second hop (exit)
  std::vector<std::string> dialledChain;
  VpnConnectionState status = VpnConnectionState::disconnected;

  struct Changes {
    std::optional<std::vector<VpnServer>> servers{};
    std::optional<std::vector<VpnChain>> chains{};
    std::optional<std::vector<VpnServer>> chain{};
    std::optional<std::vector<std::string>> dialledChain{};
    std::optional<VpnConnectionState> status{};
  };
  MultiHopState copyWith(const Changes& changes) const;

  std::optional<VpnServer> hop1() const;
  std::optional<VpnServer> hop2() const;
  bool isComplete() const { return chain.size() == 2; }
  // Each hop's key ("vpn2|" and its id), in order.
  std::vector<std::string> chainKeys() const;
  bool isSelected(const VpnServer& server) const;
  // Whether a tap on the grid chip may add the server (or remove it when it is in the chain).
  bool isSelectable(const VpnServer& server) const;
  // The chain on screen is the one the last successful dial carried.
  bool isChainDialled() const { return chainKeys() == dialledChain; }
  // The tunnel is up or coming up with another chain than the complete one on screen.
  bool isSwitch() const;

  bool operator==(const MultiHopState& o) const;
};

// "[a, b]"
std::string listText(const std::vector<std::string>& items);

}  // namespace kelbo::app
