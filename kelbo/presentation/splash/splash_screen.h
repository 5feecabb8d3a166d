// The first page ("/"): the logo on the animated background while the services start, then
// the location the start-up chose.
#pragma once

#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <memory>
#include <optional>

#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/splash/splash_cubit.h"
#include "kelbo/presentation/widgets/images.h"

namespace kelbo::app {

class SplashScreen : public AnimatedGradientBackground, public LocalizedWidget {
 public:
  static constexpr int kNameBottomGap = 32;

  SplashScreen(std::shared_ptr<toolkit::Router> router, SplashCubit::InitServices init);
  ~SplashScreen() override;

  SplashCubit& cubit() { return *cubit_; }
  // The services it starts restore the saved language while it shows; it stays (building it
  // again would start them twice) and shows no text of any catalog.
  void localizationsChanged() override {}

 protected:
  void on_map() override;

 private:
  void onState(const SplashState& state);

  std::shared_ptr<toolkit::Router> router_;
  std::shared_ptr<SplashCubit> cubit_;
  toolkit::StreamSubscription states_;
  std::optional<SplashRoute> shownRoute_;
  Gtk::Overlay layers_;
  SplashLogo logo_;
  Gtk::Label* name_ = nullptr;
};

// Makes SplashScreen the page of "/". `init` is the start-up of the services (tests pass
// their own).
void registerSplashScreen(SplashCubit::InitServices init);

}  // namespace kelbo::app
