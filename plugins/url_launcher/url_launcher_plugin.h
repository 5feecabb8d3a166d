// "UrlLauncherPlugin": opens addresses through GIO's default handler, else xdg-open.
#pragma once

#include <memory>

#include "plugins/url_launcher/url_launcher.h"
#include "ui_engine/plugin_registrar.h"

namespace kelbo::plugins {

std::shared_ptr<UrlLauncher> MakeUrlLauncher();

void RegisterUrlLauncherPlugin(ui_engine::PluginRegistrar& registrar);

}  // namespace kelbo::plugins
