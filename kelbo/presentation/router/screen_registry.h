// Which widget each route shows. Every screen's own code registers its builder at start-up;
// a route without one shows an empty page named after its screen, and a location that matches
// no route shows the not-found screen.
//
//   registerScreen(AppRoutes::home, [](const ScreenContext& c) {
//     return Gtk::make_managed<HomeScreen>(c);
//   });
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelbo/toolkit/router.h"

namespace kelbo::app {

// What a screen is built with: the router (to navigate) and the target it was opened for.
struct ScreenContext {
  std::shared_ptr<toolkit::Router> router;
  toolkit::RouterState state;
};

// Builds a managed widget for one page.
using ScreenBuilder = std::function<Gtk::Widget*(const ScreenContext&)>;

// A second registration for the same route replaces the first.
void registerScreen(std::string_view routePath, ScreenBuilder builder);
void registerNotFoundScreen(ScreenBuilder builder);

// The page for `context`: the registered screen, the not-found screen for a target no route
// matched, or the empty page named after the route's screen.
Gtk::Widget* buildScreen(const ScreenContext& context);

// Forgets every registration. Tests only.
void resetScreensForTesting();

}  // namespace kelbo::app
