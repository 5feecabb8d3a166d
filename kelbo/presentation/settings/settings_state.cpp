/*
 * Spells the page's signals for printing and builds each new settings state as a copy of the old
 * one with only the given fields replaced.
 */
#include "kelbo/presentation/settings/settings_state.h"

namespace kelbo::app {

std::string toString(SettingsSignal signal) {
  switch (signal) {
    case SettingsSignal::loggedOut:
      return "SettingsSignal.loggedOut";
    case SettingsSignal::dataDeleted:
      return "SettingsSignal.dataDeleted";
  }
  return "SettingsSignal.unknown";
}

SettingsState SettingsState::copyWith(const Changes& c) const {
  SettingsState next = *this;
  if (c.autoConnectWifi) next.autoConnectWifi = *c.autoConnectWifi;
  if (c.isRegistered) next.isRegistered = *c.isRegistered;
  if (c.deleting) next.deleting = *c.deleting;
  if (c.loggingOut) next.loggingOut = *c.loggingOut;
  if (c.manageAccountLoading) next.manageAccountLoading = *c.manageAccountLoading;
  // With neither field given, the copy carries the old signal along, so later unrelated changes
  // repeat it until one clears it.
  if (c.clearSignal) {
    next.signal.reset();
  } else if (c.signal) {
    next.signal = c.signal;
  }
  return next;
}

}  // namespace kelbo::app
