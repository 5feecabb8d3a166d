// The application's entry, called by the UI engine once the launcher has registered its
// plug-ins. Until the splash screen exists the root stays empty, so the view's black
// background is the first frame.
#include <gtkmm/main.h>

#include "ui_engine/app_entry.h"

extern "C" int kelbo_app_main(const kelbo::ui_engine::AppContext& context) {
  // The launcher is plain GTK; the screens use gtkmm, whose wrappers need their type table.
  Gtk::Main::init_gtkmm_internals();
  (void)context;
  return 0;
}
