/*
 * Collects links from a LinkSource and sorts them for DeepLinkRouter. init() first takes the link
 * that started the application, then subscribes to the stream; both ways end in handle(), which
 * parses the text and chooses the router call by scheme. The source is either an adapter over the
 * GTK plug-in's events or a stand-still source that never yields a link.
 */
#include "kelbo/presentation/router/app_links_service.h"

#include "kelbo/core/platform/shell_log.h"
#include "kelbo/toolkit/loop.h"
#include "plugins/gtk/application_events.h"

namespace kelbo::app {

namespace {

class ApplicationEventsLinkSource : public LinkSource {
 public:
  explicit ApplicationEventsLinkSource(std::shared_ptr<plugins::ApplicationEvents> events)
      : events_(std::move(events)) {
    // The plug-in is not listened to until someone listens to the stream, so events are not taken
    // from it before there is a receiver for them.
    controller_.setOnListen([this] { start(); });
  }
  ~ApplicationEventsLinkSource() override {
    // Without a listener the plug-in was never registered with, so there is nothing to undo.
    if (listener_) events_->Unlisten(*listener_);
  }

  toolkit::Future<std::optional<std::string>> initialLink() override {
    return toolkit::Future<std::optional<std::string>>::fromValue(events_->InitialLink());
  }
  toolkit::Stream<std::string> links() override { return controller_.stream(); }

 private:
  void start() {
    // One registration is enough; a second would deliver each link twice.
    if (listener_) return;
    // The callback keeps a copy of the controller and no pointer to this object.
    listener_ = events_->Listen([controller = controller_](const plugins::ApplicationEvent& e) {
      for (const auto& value : e.values) {
        // A command line also carries options and file names; only URIs count as links.
        if (e.kind == plugins::ApplicationEvent::Kind::kCommandLine) {
          auto uri = toolkit::Uri::parse(value);
          if (!uri || !uri->hasScheme()) continue;
        }
        controller.add(value);
      }
    });
  }

  std::shared_ptr<plugins::ApplicationEvents> events_;
  toolkit::StreamController<std::string> controller_;
  std::optional<int> listener_;
};

// Lets AppLinksService run unchanged without a plug-in: its initial link is empty and its stream
// stays silent.
class NoLinks : public LinkSource {
 public:
  toolkit::Future<std::optional<std::string>> initialLink() override {
    return toolkit::Future<std::optional<std::string>>::fromValue(std::nullopt);
  }
  toolkit::Stream<std::string> links() override { return controller_.stream(); }

 private:
  toolkit::StreamController<std::string> controller_;
};

// A local static is created on first use, so the order in which other globals are set up does not
// matter.
std::shared_ptr<LinkSource>& platformSource() {
  static std::shared_ptr<LinkSource> source;
  return source;
}

}  // namespace

std::shared_ptr<LinkSource> makeApplicationEventsLinkSource(
    std::shared_ptr<plugins::ApplicationEvents> events) {
  if (!events) return std::make_shared<NoLinks>();
  return std::make_shared<ApplicationEventsLinkSource>(std::move(events));
}

void setPlatformLinkSource(std::shared_ptr<LinkSource> source) {
  platformSource() = std::move(source);
}

std::shared_ptr<LinkSource> platformLinkSource() {
  // An unset or null source is replaced and kept, so callers get a usable object, and the same one
  // until another is set.
  if (!platformSource()) platformSource() = std::make_shared<NoLinks>();
  return platformSource();
}

AppLinksService::AppLinksService(std::shared_ptr<DeepLinkRouter> router,
                                 std::shared_ptr<LinkSource> source)
    : router_(std::move(router)), source_(std::move(source)) {}

// A failure while getting or handling the initial link is only logged; the subscription below is
// made in either case.
toolkit::Future<void> AppLinksService::init() {
  try {
    initialLink_ = co_await source_->initialLink();
    if (initialLink_) handle(*initialLink_);
  } catch (...) {
    shellLog("AppLinks getInitialLink failed: " + toolkit::describeError(std::current_exception()));
  }
  subscription_ = source_->links().listen(
      [this](const std::string& link) {
        if (initialLink_ && link == *initialLink_) {
          // The link that started us comes through the stream once more.
          initialLink_.reset();
          return;
        }
        handle(link);
      },
      [](std::exception_ptr error) {
        shellLog("AppLinks stream error: " + toolkit::describeError(error));
      });
}

void AppLinksService::handle(const std::string& link) {
  auto uri = toolkit::Uri::parse(link);
  if (!uri) {
    shellLog("AppLinks: unreadable link ignored: " + printable(link));
    return;
  }
  // A link with the application's own scheme is accepted on that alone, while other links depend
  // on requestOneLink() recognising them.
  if (uri->scheme() == DeepLinkRouter::kScheme) {
    shellLog("AppLinks custom scheme: " + printable(link));
    router_->requestUri(*uri);
    return;
  }
  shellLog("T4R-173: AppLinks universal link host=" + printable(uri->host()) +
           " path=" + printable(uri->path()));
  if (!router_->requestOneLink(*uri)) shellLog("T4R-173: not a OneLink → ignored");
}

}  // namespace kelbo::app
