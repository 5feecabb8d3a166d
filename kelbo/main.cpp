// The application's entry, called by the UI engine once the launcher has registered its
// plug-ins: it routes the shell's lines to the diagnostic log, takes the links from the GTK
// plug-in, registers the screens and puts the application's root into the view. The
// entry-point arguments are not used: links arrive through the plug-in.
#include <gtkmm/main.h>
#include <gtkmm/overlay.h>

#include <memory>

#include "kelbo/app/root/app.h"
#include "kelbo/app/root/init_services.h"
#include "kelbo/core/links/url_opener.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/data/auth/auth_session_store.h"
#include "kelbo/presentation/error/not_found_screen.h"
#include "kelbo/presentation/geoip/geo_ip_screen.h"
#include "kelbo/presentation/home/home_screen.h"
#include "kelbo/presentation/login/login_screen.h"
#include "kelbo/presentation/multihop/multi_hop_screen.h"
#include "kelbo/presentation/onboarding/onboarding_screen.h"
#include "kelbo/presentation/privacy/privacy_screen.h"
#include "kelbo/presentation/register/register_screen.h"
#include "kelbo/presentation/reset_password/reset_password_screen.h"
#include "kelbo/presentation/router/app_links_service.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/servers/servers_screen.h"
#include "kelbo/presentation/settings/settings_screen.h"
#include "kelbo/presentation/speedtest/speed_test_screen.h"
#include "kelbo/presentation/splash/splash_screen.h"
#include "kelbo/presentation/tools/tools_screen.h"
#include "kelbo/presentation/update/update_required_screen.h"
#include "kelbo/presentation/welcome/welcome_screen.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/ui_errors.h"
#include "kelbo/toolkit/loop.h"
#include "plugins/gtk/application_events.h"
#include "ui_engine/app_entry.h"

namespace {

// Every screen's builder for its route. A route without one shows an empty page until its
// screen lands here.
void registerAppScreens() {
  using kelbo::app::ScreenContext;
  kelbo::app::registerNotFoundScreenBuilder();
  kelbo::app::registerSplashScreen(&kelbo::app::initServices);
  kelbo::app::registerSettingsScreen();
  kelbo::app::registerGeoIpScreen();
  kelbo::app::registerSpeedTestScreen();
  kelbo::app::registerToolsTab();
  kelbo::app::registerPrivacyScreen();
  kelbo::app::registerWelcomeScreen();
  kelbo::app::registerOnboardingScreen();
  kelbo::app::registerServersScreen();
  kelbo::app::registerLoginScreen();
  kelbo::app::registerRegisterScreen();
  kelbo::app::registerResetPasswordScreen();
  kelbo::app::registerMultiHopTab();
  kelbo::app::registerScreen(kelbo::app::AppRoutes::updateRequired, [](const ScreenContext&) {
    return Gtk::make_managed<kelbo::app::UpdateRequiredScreen>();
  });
  // The store-update prompt stands over whatever page is shown.
  kelbo::app::setPageOverlay([](Gtk::Widget* page) -> Gtk::Widget* {
    return Gtk::make_managed<kelbo::app::AppUpdateOverlay>(page);
  });
  kelbo::app::registerHomeScreen();
}

int startApp(const kelbo::ui_engine::AppContext& context) {
  kelbo::app::setAssetsDir(context.assets_dir);
  // Links open through the launcher's "UrlLauncherPlugin".
  kelbo::app::installUrlOpenerFromPlugins(context.plugins);
  // The account session goes to the keyring through the launcher's "SecureStoragePlugin".
  kelbo::app::installSecureStorageFromPlugins(context.plugins);
  kelbo::app::setShellLogSink([](std::string_view line) { kelbo::core::CrashLog::write(line); });
  if (context.plugins) {
    kelbo::app::setPlatformLinkSource(kelbo::app::makeApplicationEventsLinkSource(
        context.plugins->Get<kelbo::plugins::ApplicationEvents>()));
  }
  registerAppScreens();
  if (context.root && GTK_IS_OVERLAY(context.root)) {
    Gtk::Overlay* root = Glib::wrap(GTK_OVERLAY(context.root));
    // Alerts go on top of the screens, in the root overlay.
    kelbo::app::setAlertOverlay(root);
    // The root lives as long as the process and is never destroyed: at exit its widgets go
    // down with the window, before any static destructor could run.
    static kelbo::app::App* const app =
        kelbo::app::App::create(*root, context.application).release();
    static_cast<void>(app);
  }
  return 0;
}

}  // namespace

extern "C" int kelbo_app_main(const kelbo::ui_engine::AppContext& context) {
  // The launcher is plain GTK; the screens use gtkmm, whose wrappers need their type table.
  Gtk::Main::init_gtkmm_internals();
  // From here on an error thrown in any of the application's GTK callbacks reaches the
  // diagnostic log once its hooks are in.
  kelbo::app::ui::routeUiErrorsToFrameworkReport();
  try {
    return startApp(context);
  } catch (...) {
    // Nothing may unwind into the engine's C frames.
    kelbo::toolkit::reportFrameworkError(std::current_exception());
    return 1;
  }
}
