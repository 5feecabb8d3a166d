/*
 * Adapts the update cubit and the update service to two narrow interfaces and registers the
 * adapters in the service locator. Prompt changes flow from the cubit's state stream through
 * promptOf() into the controller of CubitPrompts, while calls go straight to the cubit. The
 * start-up check keeps no state of its own and looks the service up at each call.
 */
#include "kelbo/app/root/update_bindings.h"

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/update/update_service.h"
#include "kelbo/presentation/splash/startup_update_check.h"
#include "kelbo/presentation/update/app_update_cubit.h"
#include "kelbo/presentation/update/update_prompts.h"

namespace kelbo::app {

namespace {

UpdatePrompts::Prompt promptOf(AppUpdatePrompt prompt) {
  switch (prompt) {
    case AppUpdatePrompt::none:
      return UpdatePrompts::Prompt::none;
    case AppUpdatePrompt::optional:
      return UpdatePrompts::Prompt::optional;
    case AppUpdatePrompt::required:
      return UpdatePrompts::Prompt::required;
  }
  // Reached only by a value outside the three enumerators; without a default case, a compiler can
  // warn when an enumerator is added.
  return UpdatePrompts::Prompt::none;
}

class CubitPrompts : public UpdatePrompts {
 public:
  explicit CubitPrompts(std::shared_ptr<AppUpdateCubit> cubit) : cubit_(std::move(cubit)) {
    // The listener holds its own copy of the controller and no pointer to this object. Prompts are
    // not compared with the previous one here, so a state that differs elsewhere adds the same
    // prompt again.
    states_ = cubit_->stream().listen([controller = controller_](const AppUpdateState& s) {
      controller.add(promptOf(s.prompt));
    });
  }
  Prompt prompt() const override { return promptOf(cubit_->state().prompt); }
  toolkit::Stream<Prompt> prompts() const override { return controller_.stream(); }
  void dismiss() override { cubit_->dismiss(); }
  toolkit::Future<void> check(std::string trigger, bool refreshConfig) override {
    return cubit_->check(std::move(trigger), refreshConfig);
  }

 private:
  std::shared_ptr<AppUpdateCubit> cubit_;
  toolkit::StreamController<Prompt> controller_;
  toolkit::StreamSubscription states_;
};

// The update service is registered by the set-up of the services, which may not have run when
// the splash decides: a status not fetched yet counts as not required.
class ServiceStartupCheck : public StartupUpdateCheck {
 public:
  toolkit::Future<void> check() override {
    // Without a registered service this completes with no check made, so the splash can go on.
    if (getIt.isRegistered<UpdateService>()) co_await getIt.get<UpdateService>()->check();
  }
  bool required() const override { return status().required; }
  std::string latestVersion() const override { return status().latestVersion; }

 private:
  static UpdateStatus status() {
    if (!getIt.isRegistered<UpdateService>()) return UpdateStatus::allFalse();
    return getIt.get<UpdateService>()->status();
  }
};

}  // namespace

// Each guard keeps a binding made earlier, so a double registered first stays in place.
void bindUpdateServices() {
  if (!getIt.isRegistered<AppUpdateCubit>()) {
    getIt.registerSingleton<AppUpdateCubit>(std::make_shared<AppUpdateCubit>());
  }
  if (!getIt.isRegistered<UpdatePrompts>()) {
    // Lazy: the cubit is looked up and listened to only when the prompts are first asked for.
    getIt.registerLazySingleton<UpdatePrompts>(
        [] { return std::make_shared<CubitPrompts>(getIt.get<AppUpdateCubit>()); });
  }
  if (!getIt.isRegistered<StartupUpdateCheck>()) {
    getIt.registerLazySingleton<StartupUpdateCheck>(
        [] { return std::make_shared<ServiceStartupCheck>(); });
  }
}

}  // namespace kelbo::app
