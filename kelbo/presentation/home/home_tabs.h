// Which widget each tab of the home screen shows. The Multi Hop and Tools tabs belong to
// other screens' code: each registers its builder at start-up, the home screen builds the tab
// anew every time it is selected. A tab without a builder shows an empty page named after it.
//
//   registerHomeTab(HomeTab::multiHop, [] { return Gtk::make_managed<MultiHopScreen>(); });
//
// The widget is built before it is placed in the home screen, so it finds the home screen's
// holder and router (homeCubitOf, homeRouterOf in home_scope.h) only once it is in place:
// look them up when they are needed, not in the constructor.
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <string_view>

namespace kelbo::app {

// In the order of the tab bar.
enum class HomeTab { vpn = 0, killSwitch = 1, multiHop = 2, tools = 3 };
inline constexpr int kHomeTabCount = 4;

std::string_view name(HomeTab tab);

// Builds a managed widget for one tab.
using HomeTabBuilder = std::function<Gtk::Widget*()>;

// A second registration for the same tab replaces the first.
void registerHomeTab(HomeTab tab, HomeTabBuilder builder);

// The registered tab, or an empty page named after the tab when none is registered (or the
// builder gives nothing).
Gtk::Widget* buildHomeTab(HomeTab tab);

// True when a builder is registered for `tab`.
bool hasHomeTab(HomeTab tab);

// Forgets every registration. Tests only.
void resetHomeTabsForTesting();

}  // namespace kelbo::app
