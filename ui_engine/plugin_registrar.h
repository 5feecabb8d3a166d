// The engine side of the plug-in registry: the launcher's registrant asks for one registrar per
// plug-in name and each plug-in registers its object through it.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui_engine/app_entry.h"

namespace kelbo::ui_engine {

class ViewPluginRegistry;

// Handed to one plug-in while it registers; released by the registrant afterwards.
class PluginRegistrar {
 public:
  PluginRegistrar(ViewPluginRegistry& registry, std::string name);

  const std::string& name() const { return name_; }
  // The view's GTK application (null until the view sits in an application window).
  GtkApplication* application() const;
  // The view the plug-in belongs to.
  GtkWidget* view() const;

  // Registers `plugin` under this registrar's name; a second registration replaces the first.
  void Register(std::shared_ptr<Plugin> plugin);

 private:
  ViewPluginRegistry& registry_;
  std::string name_;
};

class ViewPluginRegistry final : public PluginRegistry {
 public:
  explicit ViewPluginRegistry(GtkWidget* view) : view_(view) {}

  std::unique_ptr<PluginRegistrar> GetRegistrarForPlugin(std::string_view name);

  std::shared_ptr<Plugin> Find(std::string_view name) const override;
  std::vector<std::string> Names() const override;

  GtkWidget* view() const { return view_; }

 private:
  friend class PluginRegistrar;
  void Add(const std::string& name, std::shared_ptr<Plugin> plugin);

  GtkWidget* view_;
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_;
  std::vector<std::string> order_;
};

}  // namespace kelbo::ui_engine
