/*
 * Translates link URIs into pending requests and holds them until they are consumed. requestUri
 * and requestOneLink read the link and end in one of the three request methods, which store their
 * state before notifying, so a listener finds the request in place. The consume methods hand a
 * value over once and do not notify, which lets the router's redirect call them without causing
 * another refresh. An auto-login id is also written to the preferences, from which
 * seedFromPreferences can bring it back.
 */
#include "kelbo/presentation/router/deep_link_router.h"

#include "kelbo/core/config/config.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preferences_data_source.h"

namespace kelbo::app {

std::string_view toString(MenuDestination destination) {
  switch (destination) {
    case MenuDestination::settings:
      return "settings";
    case MenuDestination::speedTest:
      return "speedTest";
    case MenuDestination::multiHop:
      return "multiHop";
  }
  return "settings";
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters; the cast lets them through. "a\nb" becomes "a?b".
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

DeepLinkRouter::DeepLinkRouter(std::optional<std::string> linkHost)
    : linkHost_(toolkit::asciiLower(linkHost.value_or(std::string(attributionLinkHost())))) {}

bool DeepLinkRouter::isAttributionLink(const toolkit::Uri& uri) const {
  // The configured host was lowercased in the constructor, so only the link's host is lowered
  // here. An empty configured host matches nothing, not even a link without a host.
  return (uri.scheme() == "http" || uri.scheme() == "https") && !linkHost_.empty() &&
         toolkit::asciiLower(uri.host()) == linkHost_;
}

bool DeepLinkRouter::requestUri(const toolkit::Uri& uri) {
  if (toolkit::asciiLower(uri.scheme()) != kScheme) return false;
  std::string text = uri.host().empty() ? uri.path() : uri.host();
  // Every slash goes, not just the outer ones, so "/multi_hop/" becomes "multi_hop".
  std::erase(text, '/');
  text = toolkit::asciiLower(text);
  if (text == "settings") {
    requestDestination(MenuDestination::settings);
  } else if (text == "speedtest" || text == "speed_test") {
    requestDestination(MenuDestination::speedTest);
  } else if (text == "multihop" || text == "multi_hop") {
    requestDestination(MenuDestination::multiHop);
  } else if (text == "login") {
    requestOpenLogin();
  } else {
    shellLog("DeepLinkRouter: \"" + printable(text) + "\" is not a destination → Login");
    // Unknown and empty names open the login screen, so any link with this scheme makes a request.
    requestOpenLogin();
  }
  return true;
}

bool DeepLinkRouter::requestOneLink(const toolkit::Uri& uri) {
  if (!isAttributionLink(uri)) return false;
  const std::string sub1 = uri.queryParameter("deep_link_sub1").value_or("");
  const auto value = uri.queryParameter("deep_link_value");
  // The user id itself stays out of the log: the id alone signs its account in.
  shellLog("DeepLinkRouter: OneLink path=" + printable(uri.path()) +
           " sub1=" + (sub1.empty() ? "absent" : "present") +
           " value=" + (value ? printable(*value) : std::string("none")));
  // A non-empty sub1 wins over the value parameter; an empty one counts as absent.
  if (!sub1.empty()) {
    requestAutoLogin(sub1);
  } else if (value == "funnel") {
    requestOpenLogin();
  } else {
    shellLog("DeepLinkRouter: OneLink carried neither sub1 nor the funnel value → ignored");
  }
  // True means the link was on the attribution host, even if it led to no request.
  return true;
}

void DeepLinkRouter::requestDestination(MenuDestination destination) {
  shellLog("DeepLinkRouter: " + std::string(toString(destination)) + " requested");
  // There is one slot, so a later destination replaces one not yet consumed.
  destination_ = destination;
  notifyListeners();
}

void DeepLinkRouter::requestOpenLogin() {
  shellLog("DeepLinkRouter: openLogin requested");
  pendingLogin_ = true;
  notifyListeners();
}

void DeepLinkRouter::requestAutoLogin(const std::string& userId) {
  shellLog("DeepLinkRouter: auto-login requested");
  autoLoginUserId_ = userId;
  if (getIt.isRegistered<PreferencesDataSource>()) {
    // The outcome of the write is ignored; the copy in memory serves this launch either way.
    getIt.get<PreferencesDataSource>()->setPendingAutoLoginUserId(userId).ignore();
  } else {
    shellLog(
        "DeepLinkRouter: too early for the durability write — in-memory latch only for this "
        "launch");
  }
  // Comes last so that the single notification finds both the id and the login flag set.
  requestOpenLogin();
}

bool DeepLinkRouter::consumePendingLogin() { return std::exchange(pendingLogin_, false); }

std::optional<MenuDestination> DeepLinkRouter::consumePendingDestination() {
  return std::exchange(destination_, std::nullopt);
}

std::optional<std::string> DeepLinkRouter::consumeAutoLoginUserId() {
  auto id = std::exchange(autoLoginUserId_, std::nullopt);
  // The stored copy is cleared even when no id was in memory.
  if (getIt.isRegistered<PreferencesDataSource>()) {
    getIt.get<PreferencesDataSource>()->clearPendingAutoLoginUserId().ignore();
  }
  return id;
}

void DeepLinkRouter::consumePendingHomeTab() { homeTab_.reset(); }

void DeepLinkRouter::seedFromPreferences() {
  // An id already in memory is newer than the stored one and is not overwritten.
  if (autoLoginUserId_ || !getIt.isRegistered<PreferencesDataSource>()) return;
  auto stored = getIt.get<PreferencesDataSource>()->pendingAutoLoginUserId();
  if (!stored || stored->empty()) return;
  shellLog("DeepLinkRouter: auto-login id restored from a previous process");
  autoLoginUserId_ = std::move(*stored);
  pendingLogin_ = true;
  notifyListeners();
}

}  // namespace kelbo::app
