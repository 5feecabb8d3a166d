/*
 * Runs the start-up sequence behind the splash and settles which page comes next. It waits for the
 * services, within a cap, and for a minimum display time, then checks for a withdrawn build, the
 * privacy gate and finally the choice between Home and Welcome. The result leaves as a route in
 * the cubit's state. Failures while starting services or choosing a route are logged and do not
 * stop the sequence, which falls back to Home if no route can be worked out.
 */
#include "kelbo/presentation/splash/splash_cubit.h"

#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/presentation/router/deep_link_router.h"
#include "kelbo/presentation/splash/startup_update_check.h"
#include "kelbo/presentation/update/update_prompts.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/log_text.h"

namespace kelbo::app {

namespace {

toolkit::Duration asDuration(std::chrono::seconds s) {
  return std::chrono::duration_cast<toolkit::Duration>(s);
}

// The wait for the services, capped; what happens to them is logged, never raised.
toolkit::Future<void> boundedInit(toolkit::Future<void> init) {
  try {
    co_await toolkit::withTimeout(std::move(init), asDuration(SplashCubit::kInitCap));
  } catch (const toolkit::TimeoutException&) {
    shellLog("Splash: init timed out — routing anyway");
  } catch (...) {
    shellLog("Splash: init failed: " + toolkit::describeError(std::current_exception()));
  }
}

}  // namespace

std::string_view toString(SplashRoute route) {
  switch (route) {
    case SplashRoute::privacy:
      return "privacy";
    case SplashRoute::welcome:
      return "welcome";
    case SplashRoute::home:
      return "home";
    case SplashRoute::updateRequired:
      return "updateRequired";
  }
  return "home";
}

std::string_view locationOf(SplashRoute route) {
  switch (route) {
    case SplashRoute::privacy:
      return "/privacy";
    case SplashRoute::welcome:
      return "/welcome";
    case SplashRoute::home:
      return "/home";
    case SplashRoute::updateRequired:
      return "/update-required";
  }
  return "/home";
}

// Returns true for Home and false for Welcome; any one of a registered account, finished
// onboarding or a pending login is enough for Home. Only the account lookup is guarded here, so an
// exception from the preferences or the deep link router reaches the caller.
bool resolvePostGateRoute() {
  bool loggedIn = false;
  try {
    loggedIn = getIt.get<AuthRepository>()->isRegistered();
  } catch (...) {
    shellLog("resolvePostGateRoute: auth state unreadable (" +
             toolkit::describeError(std::current_exception()) + ") — treating as logged out");
  }
  const bool onboarded = getIt.isRegistered<PreferencesDataSource>() &&
                         getIt.get<PreferencesDataSource>()->isOnboarded();
  const bool loginPending =
      getIt.isRegistered<DeepLinkRouter>() && getIt.get<DeepLinkRouter>()->hasPendingLogin();
  const bool home = loggedIn || onboarded || loginPending;
  // The log leaves out loginPending, so "home" with both flags false means that a pending login
  // decided it.
  shellLog(std::string("resolvePostGateRoute → ") + (home ? "home" : "welcome") + " (loggedIn=" +
           toolkit::boolText(loggedIn) + " onboarded=" + toolkit::boolText(onboarded) + ")");
  return home;
}

std::shared_ptr<SplashCubit> SplashCubit::create(InitServices init) {
  std::shared_ptr<SplashCubit> cubit(new SplashCubit(std::move(init)));
  // Started only after a shared_ptr owns the cubit, because run() takes a shared handle to it.
  cubit->bootstrap_ = cubit->run();
  return cubit;
}

toolkit::Future<void> SplashCubit::run() {
  // Holds the cubit across the waits below, so its state can still be checked after them.
  auto self = this->template self<SplashCubit>();
  shellLog("Splash bootstrap start");
  toolkit::Future<void> init;
  try {
    init = init_();
  } catch (...) {
    // A throw from the call itself becomes a failed future, so boundedInit() logs it just like a
    // failure that comes later.
    init = toolkit::Future<void>::fromError(std::current_exception());
  }
  // The services and the minimum time run side by side; both must end.
  auto bounded = boundedInit(std::move(init));
  auto shown = toolkit::delay(asDuration(kMinimumShown));
  co_await bounded;
  co_await shown;

  if (getIt.isRegistered<UpdatePrompts>()) {
    // Not awaited, so the prompt check cannot delay routing. It stands before the closed test and
    // therefore runs even if the splash has gone.
    toolkit::unawaited(getIt.get<UpdatePrompts>()->check("launch", false));
  }
  if (self->isClosed()) co_return;
  SplashRoute route = SplashRoute::home;
  try {
    route = self->decideRoute();
  } catch (...) {
    const auto error = std::current_exception();
    shellLog("Splash: routing failed (" + toolkit::describeError(error) +
             ") — falling back to Home\n" + toolkit::errorTypeName(error));
    route = SplashRoute::home;
  }
  if (!self->isClosed()) self->emit(self->state().copyWith(route));
}

// The order sets the priority: a withdrawn build beats everything, then comes privacy, then the
// choice between Home and Welcome.
SplashRoute SplashCubit::decideRoute() {
  if (getIt.isRegistered<StartupUpdateCheck>()) {
    auto update = getIt.get<StartupUpdateCheck>();
    if (update->required()) {
      shellLog("Splash: build withdrawn (newest is " + update->latestVersion() +
               ") → update required");
      return SplashRoute::updateRequired;
    }
  }
  // Fetched without an isRegistered() test; if this throws, run() catches it and routes to Home.
  auto prefs = getIt.get<PreferencesDataSource>();
  if (!prefs->hasAcceptedPrivacy()) {
    // A pending login stands in for the privacy page: acceptance is stored and the tracking
    // request scheduled here instead. The same pending login then makes resolvePostGateRoute()
    // choose Home.
    const bool loginPending =
        getIt.isRegistered<DeepLinkRouter>() && getIt.get<DeepLinkRouter>()->hasPendingLogin();
    if (!loginPending) {
      shellLog("Splash: privacy not accepted → privacy gate");
      return SplashRoute::privacy;
    }
    shellLog("Splash: privacy skipped — arrived via deep link");
    // The route does not wait for this write, and its outcome is ignored.
    prefs->setPrivacyAccepted().ignore();
    getIt.get<AppTrackingService>()->scheduleRequest();
  }
  return resolvePostGateRoute() ? SplashRoute::home : SplashRoute::welcome;
}

}  // namespace kelbo::app
