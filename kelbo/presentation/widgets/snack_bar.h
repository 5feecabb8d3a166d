// The application's snack bar: one short message at the bottom of the application's root, below
// whatever page is shown, for a few seconds. While it shows, the page ends above it, so it
// covers none of the page's controls (the sign-in page keeps its main button and its legal links
// at the very bottom). It belongs to the application, not to a page, so it stays while the page
// that asked for it goes.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <string>

namespace kelbo::app {

inline constexpr std::chrono::milliseconds kSnackBarDuration{4000};

// Replaces any snack bar that is showing.
void showSnackBar(Gtk::Widget& context, const std::string& message);
// Hides the snack bar that is showing, if any.
void hideCurrentSnackBar();
// The message on screen now, or "" when none is shown. For tests and tools.
std::string currentSnackBarMessage();
// The bar on screen now, or null. For tests and tools.
Gtk::Widget* currentSnackBar();

}  // namespace kelbo::app
