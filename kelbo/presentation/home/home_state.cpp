/*
 * Builds each home state from the one before it by laying optional changes over a copy, and turns
 * the two enums into fixed strings by position. Values are set first and the clear flags act last,
 * so a change that both sets and clears a field leaves it empty.
 */
#include "kelbo/presentation/home/home_state.h"

#include <array>
#include <utility>

namespace kelbo::app {

namespace {

// Indexed by the enumerator's value, so the order must match VpnCategory: gaming is 3 and reads
// the fourth entry.
constexpr std::array<std::string_view, 5> kCategoryNames = {"basic", "aiPick", "streaming",
                                                            "gaming", "business"};
constexpr std::array<std::string_view, 2> kPromptNames = {"onOpen", "onConnect"};

template <class T>
void take(T& field, std::optional<T>& change) {
  if (change) field = std::move(*change);
}

}  // namespace

std::string_view name(VpnCategory category) {
  return kCategoryNames.at(static_cast<std::size_t>(category));
}

std::string_view name(NoInternetPrompt prompt) {
  return kPromptNames.at(static_cast<std::size_t>(prompt));
}

HomeState HomeState::copyWith(Changes c) const {
  HomeState next = *this;
  take(next.status, c.status);
  take(next.servers, c.servers);
  // The field is itself an optional, which take() cannot match; the guard keeps an absent change
  // from wiping the selection.
  if (c.selectedServer) next.selectedServer = std::move(c.selectedServer);
  take(next.selectedCategory, c.selectedCategory);
  take(next.sessionSeconds, c.sessionSeconds);
  if (c.noInternet) next.noInternet = c.noInternet;
  take(next.showError, c.showError);
  // The offer lives in one state only: the copy after it no longer carries it.
  next.updateAvailable = std::move(c.updateAvailable);
  if (c.switchPrompt) next.switchPrompt = std::move(c.switchPrompt);
  if (c.failure) next.failure = std::move(c.failure);
  take(next.showVpnNotAllowed, c.showVpnNotAllowed);
  take(next.networkLost, c.networkLost);
  if (c.clearFailure) next.failure.reset();
  if (c.clearNoInternet) next.noInternet.reset();
  if (c.clearSwitchPrompt) next.switchPrompt.reset();
  return next;
}

}  // namespace kelbo::app
