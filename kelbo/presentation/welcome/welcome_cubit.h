// The welcome screen's state holder: which way the user chose, onboarding or the login
// screen. The screen clears the choice before it navigates, so the same choice works again
// when the user comes back from the login screen.
#pragma once

#include <optional>

#include "kelbo/toolkit/cubit.h"

namespace kelbo::app {

enum class WelcomeRoute { onboarding, login };

struct WelcomeState {
  std::optional<WelcomeRoute> route;

  WelcomeState copyWith(std::optional<WelcomeRoute> next, bool clearRoute = false) const {
    return WelcomeState{clearRoute ? std::nullopt : next};
  }
  friend bool operator==(const WelcomeState&, const WelcomeState&) = default;
};

class WelcomeCubit : public toolkit::Cubit<WelcomeState> {
 public:
  WelcomeCubit() : Cubit(WelcomeState{}) {}

  void onContinue();
  void onLogin();
  void clearRoute();
};

}  // namespace kelbo::app
