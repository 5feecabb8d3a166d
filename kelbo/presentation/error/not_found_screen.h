// The page for a location that matches no route: an error message and a way back home.
#pragma once

#include <gtkmm/box.h>

#include <memory>

#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/images.h"

namespace kelbo::app {

class NotFoundScreen : public AnimatedGradientBackground, public LocalizedWidget {
 public:
  explicit NotFoundScreen(std::shared_ptr<toolkit::Router> router);

  PrimaryButton& backToHome() { return *button_; }
  void localizationsChanged() override { fillTexts(); }

 protected:
  void on_map() override;

 private:
  void fillTexts();

  std::shared_ptr<toolkit::Router> router_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label* title_ = nullptr;
  Gtk::Label* message_ = nullptr;
  PrimaryButton* button_ = nullptr;
};

// Makes NotFoundScreen the router's page for unknown locations.
void registerNotFoundScreenBuilder();

}  // namespace kelbo::app
