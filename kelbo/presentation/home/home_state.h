// What the home screen shows, as one immutable value. One-shot requests (an alert, a dialog, an
// update offer) are emitted set and at once cleared, so the screen reacts to the rising edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelbo/core/update/update_manifest.h"
#include "kelbo/domain/vpn/vpn_models.h"

namespace kelbo::app {

// In the order of the chips.
enum class VpnCategory { basic, aiPick, streaming, gaming, business };
std::string_view name(VpnCategory category);

enum class NoInternetPrompt {
  onOpen,     // no network when the home screen opened: its retry re-checks
  onConnect,  // no network when a connect was asked for: its retry connects again
};
std::string_view name(NoInternetPrompt prompt);

struct SwitchServerPrompt {
  VpnServer current;  // the server now connected
  VpnServer target;   // the server of the chosen category
  VpnCategory category;
};

// Never equal to another state: every emitted state reaches the listeners.
struct HomeState {
  VpnConnectionState status = VpnConnectionState::disconnected;
  std::vector<VpnServer> servers;
  std::optional<VpnServer> selectedServer;
  VpnCategory selectedCategory = VpnCategory::basic;
  int64_t sessionSeconds = 0;
  std::optional<NoInternetPrompt> noInternet;
  bool showError = false;
  std::optional<UpdateStatus> updateAvailable;
  std::optional<SwitchServerPrompt> switchPrompt;
  std::optional<VpnFailure> failure;
  bool showVpnNotAllowed = false;
  bool networkLost = false;

  // Fields left out keep their value, except updateAvailable, which is gone from every copy
  // that does not give it; the clear flags empty their field. selectedServer cannot go back to
  // none.
  struct Changes {
    std::optional<VpnConnectionState> status{};
    std::optional<std::vector<VpnServer>> servers{};
    std::optional<VpnServer> selectedServer{};
    std::optional<VpnCategory> selectedCategory{};
    std::optional<int64_t> sessionSeconds{};
    std::optional<NoInternetPrompt> noInternet{};
    std::optional<bool> showError{};
    std::optional<UpdateStatus> updateAvailable{};
    std::optional<SwitchServerPrompt> switchPrompt{};
    std::optional<VpnFailure> failure{};
    std::optional<bool> showVpnNotAllowed{};
    std::optional<bool> networkLost{};
    bool clearFailure = false;
    bool clearNoInternet = false;
    bool clearSwitchPrompt = false;
  };
  HomeState copyWith(Changes changes) const;
};

}  // namespace kelbo::app
