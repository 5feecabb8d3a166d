// Receives the links that reach the running application (the one that started it and every
// later one) and hands them to DeepLinkRouter.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelbo/presentation/router/deep_link_router.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::plugins {
class ApplicationEvents;
}

namespace kelbo::app {

// The platform's source of links.
class LinkSource {
 public:
  virtual ~LinkSource() = default;
  // The link that started the application, if any.
  virtual toolkit::Future<std::optional<std::string>> initialLink() = 0;
  // Every link that arrives; the initial link may come through here as well.
  virtual toolkit::Stream<std::string> links() = 0;
};

// Links from the GTK plug-in's "open" events (each link) and "command-line" events (each
// argument that carries a URI scheme).
std::shared_ptr<LinkSource> makeApplicationEventsLinkSource(
    std::shared_ptr<plugins::ApplicationEvents> events);

// The source that AppLinksService is built with: set by the application's entry from the
// launcher's plug-ins; a source without links until then.
void setPlatformLinkSource(std::shared_ptr<LinkSource> source);
std::shared_ptr<LinkSource> platformLinkSource();

class AppLinksService {
 public:
  AppLinksService(std::shared_ptr<DeepLinkRouter> router, std::shared_ptr<LinkSource> source);

  // Handles the initial link, then listens for later ones. Never fails.
  toolkit::Future<void> init();

 private:
  void handle(const std::string& link);

  std::shared_ptr<DeepLinkRouter> router_;
  std::shared_ptr<LinkSource> source_;
  std::optional<std::string> initialLink_;
  toolkit::StreamSubscription subscription_;
};

}  // namespace kelbo::app
