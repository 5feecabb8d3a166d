// Errors thrown out of the application's GTK callbacks. gtkmm's wrappers of signal handlers and
// of overridden virtual methods catch them, since nothing may unwind through GTK's C frames,
// and by default GLib prints them on standard error where no one sees them. Routed here, each
// goes to toolkit::reportFrameworkError, and so into the diagnostic log that "Share Logs"
// carries.
#pragma once

namespace kelbo::app::ui {

// Installs the route on the calling (main) thread; later calls do nothing.
void routeUiErrorsToFrameworkReport();

}  // namespace kelbo::app::ui
