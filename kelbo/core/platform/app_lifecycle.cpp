/*
 * Derives a lifecycle state from the window's condition, expands a change between two states into
 * single steps, and passes reported steps on through one stream shared by the whole process. These
 * parts do not call one another: joining them is left to the caller.
 */
#include "kelbo/core/platform/app_lifecycle.h"

namespace kelbo::app {

std::string_view toString(AppLifecycleState state) {
  switch (state) {
    case AppLifecycleState::detached:
      return "detached";
    case AppLifecycleState::resumed:
      return "resumed";
    case AppLifecycleState::inactive:
      return "inactive";
    case AppLifecycleState::hidden:
      return "hidden";
    case AppLifecycleState::paused:
      return "paused";
  }
  return "detached";
}

AppLifecycleState lifecycleForWindow(bool visible, bool iconified, bool focused) {
  // Never yields hidden, which appears only as a step on the way to or from paused.
  if (!visible || iconified) return AppLifecycleState::paused;
  return focused ? AppLifecycleState::resumed : AppLifecycleState::inactive;
}

std::vector<AppLifecycleState> lifecycleSteps(std::optional<AppLifecycleState> from,
                                              AppLifecycleState to) {
  if (from == to) return {};
  // A first report and any change to or from detached go straight to the target, outside the
  // ladder below.
  if (!from || *from == AppLifecycleState::detached || to == AppLifecycleState::detached) {
    return {to};
  }
  // resumed < inactive < hidden < paused, one step at a time.
  std::vector<AppLifecycleState> steps;
  int at = static_cast<int>(*from);
  const int end = static_cast<int>(to);
  // From resumed to paused this gives inactive, hidden, paused; the way back gives hidden,
  // inactive, resumed. The start is left out, the target included.
  const int step = end > at ? 1 : -1;
  while (at != end) {
    at += step;
    steps.push_back(static_cast<AppLifecycleState>(at));
  }
  return steps;
}

namespace {

const toolkit::StreamController<AppLifecycleState>& lifecycleSteps() {
  static const toolkit::StreamController<AppLifecycleState> steps{/*sync=*/true};
  return steps;
}

}  // namespace

toolkit::Stream<AppLifecycleState> appLifecycleSteps() { return lifecycleSteps().stream(); }

void reportAppLifecycleStep(AppLifecycleState step) { lifecycleSteps().add(step); }

}  // namespace kelbo::app
