// The process-wide store-update prompt. The app shell asks it at launch, on return to the
// foreground and on the system back action; AppUpdateOverlay draws what it holds. On this
// platform the store check always answers none, so the prompt stays none.
#pragma once

#include <string>

#include "kelbo/core/update/store_version_service.h"
#include "kelbo/toolkit/cubit.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

struct AppUpdateState {
  AppUpdatePrompt prompt = AppUpdatePrompt::none;

  AppUpdateState copyWith(AppUpdatePrompt next) const { return AppUpdateState{next}; }
  friend bool operator==(const AppUpdateState&, const AppUpdateState&) = default;
};

class AppUpdateCubit : public toolkit::Cubit<AppUpdateState> {
 public:
  AppUpdateCubit() : Cubit(AppUpdateState{}) {}

  // Asks the StoreVersionService registered in getIt (returns at once when none is) and
  // emits its answer when it differs from the prompt. A check that arrives while one runs is
  // skipped and logged. A failure of the store check is passed on.
  toolkit::Future<void> check(std::string trigger, bool refreshConfig = false);

  // Puts an optional prompt back to none; any other prompt is left as it is (and logged).
  void dismiss();

  bool checkRunning() const { return checkRunning_; }

 private:
  bool checkRunning_ = false;
};

}  // namespace kelbo::app
