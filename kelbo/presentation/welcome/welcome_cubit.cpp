/*
 * Turns each choice on the welcome screen into a log line and a state naming the route, which the
 * stream's listeners then act on.
 */
#include "kelbo/presentation/welcome/welcome_cubit.h"

#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app {

void WelcomeCubit::onContinue() {
  core::CrashLog::write("Welcome: continue → onboarding");
  emit(state().copyWith(WelcomeRoute::onboarding));
}

void WelcomeCubit::onLogin() {
  core::CrashLog::write("Welcome: log in");
  emit(state().copyWith(WelcomeRoute::login));
}

void WelcomeCubit::clearRoute() { emit(state().copyWith(std::nullopt, true)); }

}  // namespace kelbo::app
