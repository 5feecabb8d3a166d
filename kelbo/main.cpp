// The application's entry, called by the UI engine once the launcher has registered its
// plug-ins. Until the splash screen exists the root stays empty, so the view's black
// background is the first frame.
#include <gtkmm/main.h>
#include <gtkmm/overlay.h>

#include "kelbo/core/links/url_opener.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/assets.h"
#include "ui_engine/app_entry.h"

extern "C" int kelbo_app_main(const kelbo::ui_engine::AppContext& context) {
  // The launcher is plain GTK; the screens use gtkmm, whose wrappers need their type table.
  Gtk::Main::init_gtkmm_internals();
  kelbo::app::setAssetsDir(context.assets_dir);
  // Links open through the launcher's "UrlLauncherPlugin".
  kelbo::app::installUrlOpenerFromPlugins(context.plugins);
  // Alerts go on top of the screens, in the root overlay.
  if (context.root && GTK_IS_OVERLAY(context.root)) {
    kelbo::app::setAlertOverlay(Glib::wrap(GTK_OVERLAY(context.root)));
  }
  return 0;
}
