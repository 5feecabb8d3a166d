// The start-up: every service of the application in a fixed order, the splash shown for at
// least 2 s and at most about 10 s, then where the user goes first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kelbo/toolkit/cubit.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

enum class SplashRoute { privacy, welcome, home, updateRequired };
std::string_view toString(SplashRoute route);
// The location each route navigates to ("/privacy", ...).
std::string_view locationOf(SplashRoute route);

struct SplashState {
  std::optional<SplashRoute> route;

  SplashState copyWith(SplashRoute next) const { return SplashState{next}; }
  friend bool operator==(const SplashState&, const SplashState&) = default;
};

// Home (true) when an account is registered, the user was onboarded or a login link is
// pending; else welcome. Logs its answer.
bool resolvePostGateRoute();

class SplashCubit : public toolkit::Cubit<SplashState> {
 public:
  using InitServices = std::function<toolkit::Future<void>()>;

  static constexpr std::chrono::seconds kInitCap{10};
  static constexpr std::chrono::seconds kMinimumShown{2};

  // Made by the splash screen; starts bootstrap() at once. `init` is the start-up of the
  // services: the application's initServices, or a test's own.
  static std::shared_ptr<SplashCubit> create(InitServices init);

  // The start-up: never fails. Started once, by create().
  const toolkit::Future<void>& bootstrap() const { return bootstrap_; }

 private:
  explicit SplashCubit(InitServices init) : Cubit(SplashState{}), init_(std::move(init)) {}
  toolkit::Future<void> run();
  SplashRoute decideRoute();

  InitServices init_;
  toolkit::Future<void> bootstrap_;
};

}  // namespace kelbo::app
