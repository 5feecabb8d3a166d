// The application's one router: its routes, the screen for a path that matches none, and the
// redirect that turns pending link requests into navigation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo/domain/vpn/vpn_models.h"
#include "kelbo/toolkit/router.h"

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
