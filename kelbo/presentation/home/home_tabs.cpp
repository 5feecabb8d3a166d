/*
 * Keeps one builder per home tab in a process-wide table indexed by the tab's number, and runs the
 * tab's builder afresh for each page asked for.
 */
#include "kelbo/presentation/home/home_tabs.h"

#include <gtkmm/box.h>

#include <array>
#include <string>
#include <utility>

namespace kelbo::app {

namespace {

// The function-local static is created on first use, so a registration made while another source
// file's statics are being set up finds the table ready.
std::array<HomeTabBuilder, kHomeTabCount>& registry() {
  static std::array<HomeTabBuilder, kHomeTabCount> builders;
  return builders;
}

std::size_t slot(HomeTab tab) { return static_cast<std::size_t>(tab); }

}  // namespace

std::string_view name(HomeTab tab) {
  switch (tab) {
    case HomeTab::vpn:
      return "vpn";
    case HomeTab::killSwitch:
      return "killSwitch";
    case HomeTab::multiHop:
      return "multiHop";
    case HomeTab::tools:
      return "tools";
  }
  return "unknown";
}

void registerHomeTab(HomeTab tab, HomeTabBuilder builder) {
  registry()[slot(tab)] = std::move(builder);
}

bool hasHomeTab(HomeTab tab) { return static_cast<bool>(registry()[slot(tab)]); }

Gtk::Widget* buildHomeTab(HomeTab tab) {
  const HomeTabBuilder& builder = registry()[slot(tab)];
  Gtk::Widget* page = builder ? builder() : nullptr;
  if (!page) {
    auto* empty = Gtk::make_managed<Gtk::Box>();
    empty->set_name(std::string(name(tab)));
    page = empty;
  }
  // GTK 3 widgets start hidden, so the page is shown here whichever way it was made.
  page->show();
  return page;
}

void resetHomeTabsForTesting() { registry() = {}; }

}  // namespace kelbo::app
