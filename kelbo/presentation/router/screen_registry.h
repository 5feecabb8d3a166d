// Which widget each route shows. Every screen's own code registers its builder at start-up in
// the route table (app_router.h); a route without one shows an empty page named after its
// screen, and a location that matches no route shows the not-found screen.
//
//   registerScreen(AppRoutes::home, [](const ScreenContext& c) {
//     return Gtk::make_managed<HomeScreen>(c);
//   });
#pragma once

#include <gtkmm/widget.h>

#include "kelbo/presentation/router/app_router.h"

namespace kelbo::app {

// The page for `context`: the registered screen, the not-found screen for a target no route
// matched, or the empty page named after the route's screen.
Gtk::Widget* buildScreen(const ScreenContext& context);

}  // namespace kelbo::app
