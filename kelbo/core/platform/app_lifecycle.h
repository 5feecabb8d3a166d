// The application's lifecycle as the desktop window tells it: in front and focused, visible
// without focus, or out of sight (minimised or hidden).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

enum class AppLifecycleState { detached, resumed, inactive, hidden, paused };
std::string_view toString(AppLifecycleState state);

// The state a window in this condition puts the application in.
AppLifecycleState lifecycleForWindow(bool visible, bool iconified, bool focused);

// The states an observer sees when the application moves from `from` to `to`: every state in
// between, one step at a time (resumed, inactive, hidden, paused), ending with `to`. Nothing
// when they are equal; just `to` from an unknown or detached state.
std::vector<AppLifecycleState> lifecycleSteps(std::optional<AppLifecycleState> from,
                                              AppLifecycleState to);

// Every step of the lifecycle that the application's root reports, in order, delivered as it
// is reported. Screens follow it to refresh when the application comes back to the front.
toolkit::Stream<AppLifecycleState> appLifecycleSteps();
void reportAppLifecycleStep(AppLifecycleState step);

}  // namespace kelbo::app
