// The page of "/update-required": this build was withdrawn, and the only way on is the
// download. The page cannot be left with the back action.
#pragma once

#include <gtkmm/bin.h>
#include <gtkmm/label.h>

#include <memory>

#include "kelbo/core/update/update_manifest.h"
#include "kelbo/presentation/router/pop_scope.h"
#include "kelbo/presentation/update/app_update_cubit.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class UpdateRequiredScreen : public Gtk::Bin, public PopScope {
 public:
  // Reads UpdateService::status() from getIt (the all-false status when none is registered).
  UpdateRequiredScreen();
  explicit UpdateRequiredScreen(const UpdateStatus& status);
  ~UpdateRequiredScreen() override;

  // The system back request never leaves this page: the build may not be used any more.
  bool canPop() const override { return false; }

  const UpdateStatus& status() const { return status_; }
  PrimaryButton& downloadButton() { return *button_; }
  // The version line, or null when the manifest named no version.
  Gtk::Label* versionLabel() { return version_; }

 private:
  UpdateStatus status_;
  PrimaryButton* button_ = nullptr;
  Gtk::Label* version_ = nullptr;
};

// The layer the app root puts around every page: the process-wide AppUpdateCubit's prompt
// over the content. The prompt is always none here, so it draws nothing over the page.
class AppUpdateOverlay : public Gtk::Bin {
 public:
  explicit AppUpdateOverlay(Gtk::Widget* content);
  ~AppUpdateOverlay() override;

  const std::shared_ptr<AppUpdateCubit>& cubit() const { return cubit_; }
  // The prompt the layer follows.
  AppUpdatePrompt prompt() const { return shown_; }

 private:
  void onState(AppUpdatePrompt prompt);

  std::shared_ptr<AppUpdateCubit> cubit_;
  AppUpdatePrompt shown_ = AppUpdatePrompt::none;
  toolkit::StreamSubscription subscription_;
};

}  // namespace kelbo::app
