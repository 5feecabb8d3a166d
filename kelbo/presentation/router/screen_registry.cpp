#include "kelbo/presentation/router/screen_registry.h"

#include <gtkmm/box.h>

namespace kelbo::app {

namespace {

Gtk::Widget* emptyPage(std::string_view name) {
  auto* page = Gtk::make_managed<Gtk::Box>();
  page->set_name(std::string(name));
  page->show();
  return page;
}

}  // namespace

Gtk::Widget* buildScreen(const ScreenContext& context) {
  const auto& route = context.state.routePath;
  const ScreenBuilder builder =
      !route || context.state.error ? notFoundScreenBuilder() : screenBuilder(*route);
  Gtk::Widget* page = builder ? builder(context) : nullptr;
  const std::string_view name = AppRoutes::screenName(route && !context.state.error ? *route : "");
  if (!page) return emptyPage(name);
  // A screen that gave itself no name is named after its route, so the window's tree tells
  // which screens it holds (tools and tests read it).
  if (page->get_name() == G_OBJECT_TYPE_NAME(page->gobj())) page->set_name(std::string(name));
  return page;
}

}  // namespace kelbo::app
