#include "kelbo/presentation/router/screen_registry.h"

#include <gtkmm/box.h>

#include <map>

#include "kelbo/presentation/router/app_router.h"

namespace kelbo::app {

namespace {

struct Registry {
  std::map<std::string, ScreenBuilder, std::less<>> screens;
  ScreenBuilder notFound;
};

Registry& registry() {
  static Registry r;
  return r;
}

Gtk::Widget* emptyPage(std::string_view name) {
  auto* page = Gtk::make_managed<Gtk::Box>();
  page->set_name(std::string(name));
  page->show();
  return page;
}

}  // namespace

void registerScreen(std::string_view routePath, ScreenBuilder builder) {
  registry().screens[std::string(routePath)] = std::move(builder);
}

void registerNotFoundScreen(ScreenBuilder builder) { registry().notFound = std::move(builder); }

Gtk::Widget* buildScreen(const ScreenContext& context) {
  const auto& route = context.state.routePath;
  ScreenBuilder builder;
  if (!route || context.state.error) {
    builder = registry().notFound;
  } else if (auto it = registry().screens.find(*route); it != registry().screens.end()) {
    builder = it->second;
  }
  Gtk::Widget* page = builder ? builder(context) : nullptr;
  const std::string_view name = AppRoutes::screenName(route && !context.state.error ? *route : "");
  if (!page) return emptyPage(name);
  // A screen that gave itself no name is named after its route, so the window's tree tells
  // which screens it holds (tools and tests read it).
  if (page->get_name() == G_OBJECT_TYPE_NAME(page->gobj())) page->set_name(std::string(name));
  return page;
}

void resetScreensForTesting() { registry() = Registry{}; }

}  // namespace kelbo::app
