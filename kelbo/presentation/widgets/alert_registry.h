// The one open application alert of the process: whether one is open, its tag and its route.
// Kept apart from the alert's view so that the one-at-a-time rule is checked without a display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelbo::app {

// The only tag closeAppAlert acts on: the home screen's connection-error alert.
inline constexpr std::string_view kHomeConnectionErrorTag = "home.connectionError";

// What the registry needs of an alert's place in the navigation stack.
class AlertRoute {
 public:
  virtual ~AlertRoute() = default;
  virtual bool isActive() const = 0;
  virtual bool hasNavigator() const = 0;
  virtual bool isTopmost() const = 0;
  // Ends the route from the top of the stack.
  virtual void pop() = 0;
  // Ends the route where it stands; whatever lies above it stays.
  virtual void removeFromStack() = 0;
};

class AlertRegistry {
 public:
  using Ticket = std::uint64_t;

  bool isOpen() const { return open_; }
  const std::optional<std::string>& tag() const { return tag_; }
  bool hasRoute() const { return !route_.expired(); }

  // Marks an alert open with `tag`; none when another alert is already open.
  std::optional<Ticket> tryOpen(std::optional<std::string> tag);
  // The open alert's page was built.
  void attachRoute(Ticket ticket, std::weak_ptr<AlertRoute> route);
  // The alert's route ended, however it ended. A stale ticket changes nothing.
  void routeEnded(Ticket ticket);
  // closeAppAlert: ends the open alert only when it carries the home connection-error tag and
  // its route is still in a navigator; true when it did.
  bool closeTagged();

 private:
  bool open_ = false;
  Ticket ticket_ = 0;
  std::optional<std::string> tag_;
  std::weak_ptr<AlertRoute> route_;
};

// The process-wide record; main loop only.
AlertRegistry& appAlertRegistry();

}  // namespace kelbo::app
