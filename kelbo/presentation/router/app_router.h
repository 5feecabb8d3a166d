// The application's one router: its routes, the screen for a path that matches none, and the
// redirect that turns pending link requests into navigation.
//
// The route table is the one registry of routes: each route's path, the name of its screen, and
// the builder its screen's code registers at start-up. The router reads only the paths, so a
// router (and its tests) works with no screen registered; the widgets side (screen_registry.h)
// builds pages from the builders.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo/domain/vpn/vpn_models.h"
#include "kelbo/toolkit/router.h"

namespace Gtk {
class Widget;
}

namespace kelbo::app {

struct AppRoutes {
  static constexpr std::string_view splash = "/";
  static constexpr std::string_view privacy = "/privacy";
  static constexpr std::string_view welcome = "/welcome";
  static constexpr std::string_view onboarding = "/onboarding";
  static constexpr std::string_view login = "/login";
  static constexpr std::string_view register_ = "/register";
  static constexpr std::string_view resetPassword = "/reset-password";
  static constexpr std::string_view home = "/home";
  static constexpr std::string_view settings = "/settings";
  static constexpr std::string_view speedTest = "/speed-test";
  static constexpr std::string_view geoIp = "/geo-ip";
  static constexpr std::string_view updateRequired = "/update-required";
  static constexpr std::string_view servers = "/servers";

  static constexpr int kRedirectLimit = 5;

  // Every route path, in the order of the route table.
  static const std::vector<std::string>& all();
  // The name of the screen each route shows ("SplashScreen" for "/"); "NotFoundScreen" for
  // anything else.
  static std::string_view screenName(std::string_view routePath);

  // The login and register screens go back to whoever opened them instead of going on.
  static bool returnsToCaller(const toolkit::RouterState& state);
};

// What a screen is built with: the router (to navigate) and the target it was opened for.
struct ScreenContext {
  std::shared_ptr<toolkit::Router> router;
  toolkit::RouterState state;
};

// Builds a managed widget for one page.
using ScreenBuilder = std::function<Gtk::Widget*(const ScreenContext&)>;

// Sets the builder of the route at `routePath`; a second registration for the same route
// replaces the first. A path that is no route throws std::invalid_argument: its screen could
// never be shown.
void registerScreen(std::string_view routePath, ScreenBuilder builder);
void registerNotFoundScreen(ScreenBuilder builder);

// The builder registered for the route at `routePath`; empty when there is none or the path is
// no route.
ScreenBuilder screenBuilder(std::string_view routePath);
ScreenBuilder notFoundScreenBuilder();

// Forgets every builder; the routes stay. Tests only.
void resetScreensForTesting();

// What the server list is opened with; a missing record gives these defaults.
struct ServersRouteArgs {
  bool active = false;
  bool connected = false;
  std::optional<VpnServer> server;

  static ServersRouteArgs from(const toolkit::RouterState& state);
};

// Registers DeepLinkRouter and AppLocaleCubit when they are not registered yet, then builds the
// router. Called once, by the application's root.
std::shared_ptr<toolkit::Router> createAppRouter();

// The redirect alone, with its own last captured link, for a router built elsewhere (tests).
toolkit::Router::Redirect makeDeepLinkRedirect();

}  // namespace kelbo::app
