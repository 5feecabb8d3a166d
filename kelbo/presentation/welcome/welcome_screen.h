// The welcome screen ("/welcome"): the logo and name on the moving background, "Continue"
// into onboarding, and the log-in prompt that opens the login screen above it.
#pragma once

#include <gtkmm/box.h>

#include <memory>

#include "kelbo/presentation/welcome/welcome_cubit.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

class WelcomeScreen : public AnimatedGradientBackground {
 public:
  static constexpr double kLogoSize = 140;
  static constexpr double kLogoRadius = 28;

  // Takes a new holder from the service locator.
  explicit WelcomeScreen(std::shared_ptr<toolkit::Router> router);
  WelcomeScreen(std::shared_ptr<toolkit::Router> router, std::shared_ptr<WelcomeCubit> cubit);
  ~WelcomeScreen() override;

  WelcomeCubit& cubit() { return *cubit_; }
  PrimaryButton& continueButton() { return *continue_; }
  PressableScale& loginButton() { return *login_; }
  const Gtk::Label& title() const { return *title_; }

 protected:
  void on_map() override;

 private:
  void build();
  void onState(const WelcomeState& state);
  void go(WelcomeRoute route);

  std::shared_ptr<toolkit::Router> router_;
  std::shared_ptr<WelcomeCubit> cubit_;
  toolkit::StreamSubscription states_;
  WelcomeState previous_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label* title_ = nullptr;
  PrimaryButton* continue_ = nullptr;
  PressableScale* login_ = nullptr;
};

// Makes WelcomeScreen the page of "/welcome".
void registerWelcomeScreen();

}  // namespace kelbo::app
