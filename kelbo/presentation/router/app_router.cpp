/*
 * Keeps one process-wide table of routes and screen builders, and supplies the redirect that turns
 * waiting link requests into locations. The redirect records an incoming link in DeepLinkRouter,
 * then resolvePendingDestination takes requests from it and names the next location, or none to
 * stay. DeepLinkRouter is also the router's refresh listenable, so a request made without any
 * navigation gets the redirect run too. It therefore has to be registered in getIt before the
 * router's options are filled in.
 */
#include "kelbo/presentation/router/app_router.h"

#include <any>
#include <stdexcept>
#include <utility>

#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/presentation/router/deep_link_router.h"

namespace kelbo::app {

namespace {

struct RouteEntry {
  std::string_view path;
  std::string_view screen;
  ScreenBuilder builder;
};

struct RouteTable {
  std::vector<RouteEntry> routes{
      {AppRoutes::splash, "SplashScreen", {}},
      {AppRoutes::privacy, "PrivacyScreen", {}},
      {AppRoutes::welcome, "WelcomeScreen", {}},
      {AppRoutes::onboarding, "OnboardingScreen", {}},
      {AppRoutes::login, "LoginScreen", {}},
      {AppRoutes::register_, "RegisterScreen", {}},
      {AppRoutes::resetPassword, "ResetPasswordScreen", {}},
      {AppRoutes::home, "HomeScreen", {}},
      {AppRoutes::settings, "SettingsScreen", {}},
      {AppRoutes::speedTest, "SpeedTestScreen", {}},
      {AppRoutes::geoIp, "GeoIpScreen", {}},
      {AppRoutes::updateRequired, "UpdateRequiredScreen", {}},
      {AppRoutes::servers, "ServersScreen", {}},
  };
  ScreenBuilder notFound;

  // The match is exact, so "/home/" does not find "/home". The pointer leads into the vector and
  // stays valid because no code adds or removes routes.
  RouteEntry* find(std::string_view path) {
    for (auto& r : routes) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }
};

RouteTable& table() {
  // Built on first use, so a screen can be registered from any start-up code, whatever order
  // static objects are initialised in.
  static RouteTable t;
  return t;
}

std::string_view locationOf(MenuDestination destination) {
  switch (destination) {
    case MenuDestination::settings:
      return AppRoutes::settings;
    case MenuDestination::speedTest:
      return AppRoutes::speedTest;
    // Multi-hop has no route of its own and shares the home screen.
    case MenuDestination::multiHop:
      return AppRoutes::home;
  }
  return AppRoutes::home;
}

bool signedIn() {
  // The registration test comes first so that get is not reached without a repository; that case
  // counts as signed out.
  return getIt.isRegistered<AuthRepository>() && getIt.get<AuthRepository>()->isRegistered();
}

// The pending requests for matched location `at`, or none to stay.
std::optional<std::string> resolvePendingDestination(DeepLinkRouter& links, const std::string& at) {
  // The update-required screen holds everything back.
  if (at == AppRoutes::updateRequired) return std::nullopt;
  // Before the start-up has routed past the splash and the privacy gate nothing is served.
  const bool gate = at == AppRoutes::splash || at == AppRoutes::privacy;
  // A destination goes before a login request. With both waiting on "/home", a settings request
  // returns "/settings" and the login request stays for a later run.
  if (links.pendingDestination()) {
    if (gate) return std::nullopt;
    // Consumed before the comparison, so a request for the current location is dropped instead of
    // firing after the next navigation.
    const std::string target(locationOf(*links.consumePendingDestination()));
    if (target != at) {
      shellLog("MenuBar → " + target);
      return target;
    }
  }
  if (links.hasPendingLogin() && !gate) {
    if (!signedIn()) {
      // Only the login flag is taken here; an auto-login id stays pending for the login screen.
      links.consumePendingLogin();
      if (at != AppRoutes::login) {
        shellLog("DeepLink → Login (from " + at + ")");
        return std::string(AppRoutes::login);
      }
      return std::nullopt;
    }
    links.consumePendingLogin();
    // Consuming the id also clears the stored copy, which seedFromPreferences would otherwise turn
    // into a new login request at the next launch.
    if (links.consumeAutoLoginUserId()) {
      shellLog("DeepLink: discarded an orphaned auto-login id (login ignored)");
    }
    shellLog("DeepLink → Login ignored (already logged in)");
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& AppRoutes::all() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const auto& r : table().routes) out.emplace_back(r.path);
    return out;
  }();
  return paths;
}

std::string_view AppRoutes::screenName(std::string_view routePath) {
  if (const RouteEntry* r = table().find(routePath)) return r->screen;
  return "NotFoundScreen";
}

void registerScreen(std::string_view routePath, ScreenBuilder builder) {
  RouteEntry* r = table().find(routePath);
  if (!r) throw std::invalid_argument("a screen for \"" + std::string(routePath) + "\", no route");
  r->builder = std::move(builder);
}

void registerNotFoundScreen(ScreenBuilder builder) { table().notFound = std::move(builder); }

ScreenBuilder screenBuilder(std::string_view routePath) {
  if (const RouteEntry* r = table().find(routePath)) return r->builder;
  return {};
}

ScreenBuilder notFoundScreenBuilder() { return table().notFound; }

void resetScreensForTesting() {
  for (auto& r : table().routes) r.builder = {};
  table().notFound = {};
}

bool AppRoutes::returnsToCaller(const toolkit::RouterState& state) {
  return state.queryParameter("return") == "true";
}

ServersRouteArgs ServersRouteArgs::from(const toolkit::RouterState& state) {
  // The pointer form of any_cast yields null for an empty or differently typed extra, where the
  // reference form would throw.
  if (const auto* args = std::any_cast<ServersRouteArgs>(&state.extra)) return *args;
  return {};
}

toolkit::Router::Redirect makeDeepLinkRedirect() {
  // Held through a shared pointer so that copies of the redirect agree on the last link, and so
  // that the const call operator can change it.
  auto lastCaptured = std::make_shared<std::optional<std::string>>();
  return [lastCaptured](const toolkit::RouterState& state) -> std::optional<std::string> {
    // The router exists before the services: its links are registered first.
    if (!getIt.isRegistered<DeepLinkRouter>()) return std::nullopt;
    auto links = getIt.get<DeepLinkRouter>();
    const toolkit::Uri& uri = state.uri;
    const bool schemeLink = links->isSchemeLink(uri);
    const bool attributionLink = links->isAttributionLink(uri);
    const bool isLink = schemeLink || attributionLink;
    // The redirect can run several times for one navigation, and the comparison keeps the same
    // link from being requested again. Other locations do not clear the value.
    if (isLink && *lastCaptured != uri.toString()) {
      *lastCaptured = uri.toString();
      if (schemeLink) {
        links->requestUri(uri);
      } else {
        shellLog("OneLink URI reached the router directly");
        links->requestOneLink(uri);
      }
    }
    // The link is already recorded above, so sending it to the splash loses nothing: the request
    // waits there.
    if (isLink && !getIt.isRegistered<VpnRepository>()) return std::string(AppRoutes::splash);
    if (auto target = resolvePendingDestination(*links, state.matchedLocation)) return target;
    // A link is not a route path, so one that left no target still needs a real location.
    if (isLink) return std::string(AppRoutes::home);
    return std::nullopt;
  };
}

std::shared_ptr<toolkit::Router> createAppRouter() {
  // An instance registered earlier is kept, together with the requests it already holds.
  if (!getIt.isRegistered<DeepLinkRouter>()) {
    getIt.registerSingleton<DeepLinkRouter>(std::make_shared<DeepLinkRouter>());
  }
  if (!getIt.isRegistered<AppLocaleCubit>()) {
    getIt.registerSingleton<AppLocaleCubit>(std::make_shared<AppLocaleCubit>());
  }
  return std::make_shared<toolkit::Router>(toolkit::Router::Options{
      .paths = AppRoutes::all(),
      .redirect = makeDeepLinkRedirect(),
      .redirectLimit = AppRoutes::kRedirectLimit,
      .initialLocation = std::string(AppRoutes::splash),
      .refreshListenable = getIt.get<DeepLinkRouter>(),
  });
}

}  // namespace kelbo::app
