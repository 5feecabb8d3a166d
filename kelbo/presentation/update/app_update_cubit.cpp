#include "kelbo/presentation/update/app_update_cubit.h"

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/service_locator.h"

namespace kelbo::app {
namespace {

// Resumes on a later turn of the loop even when the answer is already in, so that a check
// started in the same turn as this one finds the flag set.
toolkit::Future<AppUpdatePrompt> onLaterTurn(toolkit::Future<AppUpdatePrompt> answer) {
  toolkit::Completer<void> turn;
  toolkit::post([turn] { turn.complete(); });
  co_await turn.future();
  co_return co_await answer;
}

}  // namespace

toolkit::Future<void> AppUpdateCubit::check(std::string trigger, bool refreshConfig) {
  if (!getIt.isRegistered<StoreVersionService>()) co_return;
  if (checkRunning_) {
    core::CrashLog::write("AppUpdate[" + trigger + "]: a check is already running — skipped");
    co_return;
  }
  // Set before the first wait: a check that arrives meanwhile sees it.
  checkRunning_ = true;
  auto self = this->self<AppUpdateCubit>();
  AppUpdatePrompt answer = AppUpdatePrompt::none;
  try {
    answer = co_await onLaterTurn(getIt.get<StoreVersionService>()->check(refreshConfig, trigger));
  } catch (...) {
    self->checkRunning_ = false;
    throw;
  }
  if (!self->isClosed() && answer != self->state().prompt) {
    self->emit(self->state().copyWith(answer));
  }
  self->checkRunning_ = false;
}

void AppUpdateCubit::dismiss() {
  if (state().prompt == AppUpdatePrompt::optional) {
    core::CrashLog::write("AppUpdate: optional modal dismissed (Not Now)");
    emit(state().copyWith(AppUpdatePrompt::none));
    return;
  }
  core::CrashLog::write(std::string("AppUpdate: dismiss ignored — ") +
                        appUpdatePromptName(state().prompt) + " modal");
}

}  // namespace kelbo::app
