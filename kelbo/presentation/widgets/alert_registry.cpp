/*
 * Tickets count up from 1 and tie tryOpen(), attachRoute() and routeEnded() to one alert, so a
 * call with an older ticket is ignored.
 */
#include "kelbo/presentation/widgets/alert_registry.h"

namespace kelbo::app {

std::optional<AlertRegistry::Ticket> AlertRegistry::tryOpen(std::optional<std::string> tag) {
  if (open_) return std::nullopt;
  open_ = true;
  tag_ = std::move(tag);
  route_.reset();
  return ++ticket_;
}

void AlertRegistry::attachRoute(Ticket ticket, std::weak_ptr<AlertRoute> route) {
  if (open_ && ticket == ticket_) route_ = std::move(route);
}

void AlertRegistry::routeEnded(Ticket ticket) {
  if (!open_ || ticket != ticket_) return;
  open_ = false;
  tag_.reset();
  route_.reset();
}

bool AlertRegistry::closeTagged() {
  if (!open_) return false;
  if (tag_ != kHomeConnectionErrorTag) return false;
  auto route = route_.lock();
  if (!route) return false;
  if (!route->isActive() || !route->hasNavigator()) return false;
  // Neither branch clears the record itself: that happens when the ending route calls
  // routeEnded(). The locked pointer keeps the route alive meanwhile.
  if (route->isTopmost()) {
    route->pop();
  } else {
    route->removeFromStack();
  }
  return true;
}

AlertRegistry& appAlertRegistry() {
  static AlertRegistry registry;
  return registry;
}

}  // namespace kelbo::app
