// The requests that links make of the application, kept until the router's redirect consumes
// them at the next safe moment: a destination inside the application, opening the login
// screen, and an automatic sign-in user id (kept in the preferences as well until it is used,
// so that it survives a restart). Every change notifies the listeners (the router).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelbo/toolkit/change_notifier.h"
#include "kelbo/toolkit/uri.h"

namespace kelbo::app {

enum class MenuDestination { settings, speedTest, multiHop };
std::string_view toString(MenuDestination destination);

class DeepLinkRouter : public toolkit::ChangeNotifier {
 public:
  static constexpr std::string_view kScheme = "kelbo";

  // `linkHost`: the attribution service's link host (by default the build setting).
  explicit DeepLinkRouter(std::optional<std::string> linkHost = std::nullopt);

  // A "kelbo:" link; false for any other scheme.
  bool requestUri(const toolkit::Uri& uri);
  // An http(s) link on the attribution link host; false for any other link.
  bool requestOneLink(const toolkit::Uri& uri);

  void requestDestination(MenuDestination destination);
  void requestOpenLogin();
  void requestAutoLogin(const std::string& userId);

  bool consumePendingLogin();
  std::optional<MenuDestination> consumePendingDestination();
  std::optional<std::string> consumeAutoLoginUserId();
  void consumePendingHomeTab();

  // Restores an automatic sign-in id that a previous process received but never used.
  void seedFromPreferences();

  bool hasPendingLogin() const { return pendingLogin_; }
  const std::optional<MenuDestination>& pendingDestination() const { return destination_; }
  const std::optional<std::string>& pendingAutoLoginUserId() const { return autoLoginUserId_; }
  const std::optional<int>& pendingHomeTab() const { return homeTab_; }
  const std::string& linkHost() const { return linkHost_; }

  // Whether `uri` is one of the two link forms (the scheme compared exactly, as the router
  // does).
  bool isSchemeLink(const toolkit::Uri& uri) const { return uri.scheme() == kScheme; }
  bool isAttributionLink(const toolkit::Uri& uri) const;

 private:
  std::string linkHost_;
  bool pendingLogin_ = false;
  std::optional<MenuDestination> destination_;
  std::optional<std::string> autoLoginUserId_;
  std::optional<int> homeTab_;  // nothing sets it in this build
};

// Outside text as it may go into a log line: control characters (line breaks among them)
// become "?", so a link cannot forge log lines.
std::string printable(std::string_view text);

}  // namespace kelbo::app
