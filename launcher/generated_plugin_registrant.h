// Registers the native plug-ins with the view's registry, in their fixed order.
#pragma once

#include "ui_engine/plugin_registrar.h"

void RegisterPlugins(kelbo::ui_engine::ViewPluginRegistry* registry);
