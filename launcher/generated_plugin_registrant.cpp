/*
 * Gives each native plug-in a registrar looked up by that plug-in's name, through which it
 * registers its service with the view.
 */
#include "launcher/generated_plugin_registrant.h"

#include "plugins/gtk/gtk_plugin.h"
#include "plugins/secure_storage/secure_storage_plugin.h"
#include "plugins/url_launcher/url_launcher_plugin.h"

void RegisterPlugins(kelbo::ui_engine::ViewPluginRegistry* registry) {
  // Each registrar is released as soon as its plug-in has registered.
  {
    auto registrar = registry->GetRegistrarForPlugin(kelbo::plugins::SecureStorage::kName);
    kelbo::plugins::RegisterSecureStoragePlugin(*registrar);
  }
  {
    // This connects to the application's signals, so links opened earlier would be missed; the
    // launcher therefore activates its window before opening its own links.
    auto registrar = registry->GetRegistrarForPlugin(kelbo::plugins::ApplicationEvents::kName);
    kelbo::plugins::RegisterGtkPlugin(*registrar);
  }
  {
    auto registrar = registry->GetRegistrarForPlugin(kelbo::plugins::UrlLauncher::kName);
    kelbo::plugins::RegisterUrlLauncherPlugin(*registrar);
  }
}
