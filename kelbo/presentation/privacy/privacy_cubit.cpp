/*
 * Runs the gate's acceptance as one coroutine: it logs and tracks the tap, writes the flag, asks
 * for tracking, then decides the route and emits it. The route enters the state only once the flag
 * is stored, so the listening screen cannot leave the gate on a failed write.
 */
#include "kelbo/presentation/privacy/privacy_cubit.h"

#include <stdexcept>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/splash/splash_cubit.h"

namespace kelbo::app {

PrivacyCubit::PrivacyCubit(std::shared_ptr<PreferencesDataSource> prefs,
                           std::shared_ptr<UrlLauncherService> urlLauncher)
    : Cubit(PrivacyState{}), prefs_(std::move(prefs)), urlLauncher_(std::move(urlLauncher)) {}

toolkit::Future<void> PrivacyCubit::accept() {
  // Kept in the coroutine frame, so the holder survives the suspended write even if its screen
  // lets go of it.
  auto self = this->template self<PrivacyCubit>();
  core::CrashLog::write("Privacy: accepted");
  trackEvent("Privacy_Accepted");
  const base::Status stored = co_await self->prefs_->setPrivacyAccepted();
  // Leaves through the future; the state keeps its empty route.
  if (!stored) throw std::runtime_error(stored.error().message());
  // The user left the gate while the flag was written: nobody is left to lead anywhere.
  if (self->isClosed()) co_return;
  getIt.get<AppTrackingService>()->scheduleRequest();
  const bool home = resolvePostGateRoute();
  self->emit(PrivacyState{home ? PrivacyRoute::home : PrivacyRoute::welcome});
}

toolkit::Future<void> PrivacyCubit::openPrivacyPolicy() {
  return urlLauncher_->openInAppBrowser(Config::privacyPolicyUrl(webLocaleCode()));
}

std::string PrivacyCubit::webLocaleCode() const { return websiteLanguageCode(); }

}  // namespace kelbo::app
