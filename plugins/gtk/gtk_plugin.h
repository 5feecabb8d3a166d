// "GtkPlugin": raises the GTK application's "open" and "command-line" events.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "plugins/gtk/application_events.h"
#include "ui_engine/plugin_registrar.h"

namespace kelbo::plugins {

std::shared_ptr<ApplicationEvents> MakeApplicationEvents(GApplication* application);

// Registers nothing when the registrar's view has no application yet.
void RegisterGtkPlugin(ui_engine::PluginRegistrar& registrar);

}  // namespace kelbo::plugins
