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
  if (!page) {
    page = emptyPage(AppRoutes::screenName(route && !context.state.error ? *route : ""));
  }
  return page;
}

}  // namespace kelbo::app
