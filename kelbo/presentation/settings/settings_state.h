// What the settings screen shows that can change while it is open, and the one-shot requests
// its holder sends it.
#pragma once

#include <optional>
#include <string>

namespace kelbo::app {

enum class SettingsSignal { loggedOut, dataDeleted };

// "SettingsSignal.loggedOut", "SettingsSignal.dataDeleted".
std::string toString(SettingsSignal signal);

// Deliberately without equality: every emitted state reaches the listeners, so a signal that
// repeats an earlier one is still seen.
struct SettingsState {
  bool autoConnectWifi = false;
  bool isRegistered = false;
  bool deleting = false;
  bool loggingOut = false;
  bool manageAccountLoading = false;
  std::optional<SettingsSignal> signal{};

  struct Changes {
    std::optional<bool> autoConnectWifi{};
    std::optional<bool> isRegistered{};
    std::optional<bool> deleting{};
    std::optional<bool> loggingOut{};
    std::optional<bool> manageAccountLoading{};
    std::optional<SettingsSignal> signal{};
    // Drops the signal, whatever `signal` says.
    bool clearSignal = false;
  };
  SettingsState copyWith(const Changes& changes) const;
};

}  // namespace kelbo::app
