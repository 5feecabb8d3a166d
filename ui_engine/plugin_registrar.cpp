/*
 * Keeps one view's plug-ins by name: a registrar holds the name it was created with and passes its
 * plug-in to the registry, where lookups find it.
 */
#include "ui_engine/plugin_registrar.h"

#include <algorithm>
#include <utility>

namespace kelbo::ui_engine {

PluginRegistrar::PluginRegistrar(ViewPluginRegistry& registry, std::string name)
    : registry_(registry), name_(std::move(name)) {}

GtkApplication* PluginRegistrar::application() const {
  // GTK returns the topmost ancestor, or the widget itself when it has no parent, so the type
  // check filters out a view not yet in a window.
  GtkWidget* top = gtk_widget_get_toplevel(registry_.view());
  if (top == nullptr || !GTK_IS_WINDOW(top)) return nullptr;
  return gtk_window_get_application(GTK_WINDOW(top));
}

GtkWidget* PluginRegistrar::view() const { return registry_.view(); }

void PluginRegistrar::Register(std::shared_ptr<Plugin> plugin) {
  registry_.Add(name_, std::move(plugin));
}

std::unique_ptr<PluginRegistrar> ViewPluginRegistry::GetRegistrarForPlugin(std::string_view name) {
  return std::make_unique<PluginRegistrar>(*this, std::string(name));
}

std::shared_ptr<Plugin> ViewPluginRegistry::Find(std::string_view name) const {
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

std::vector<std::string> ViewPluginRegistry::Names() const { return order_; }

void ViewPluginRegistry::Add(const std::string& name, std::shared_ptr<Plugin> plugin) {
  // Registering a, b, then a again keeps the order a, b and swaps only a's object.
  if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  plugins_[name] = std::move(plugin);
}

}  // namespace kelbo::ui_engine
