// The seam between the UI engine and the application library (lib/libapp.so).
//
// The engine loads libapp.so, looks up the C symbol kAppEntrySymbol and calls it once on the GTK
// main loop, after the launcher has registered its native plug-ins. The application puts its
// widget tree into `root` and from then on lives on the same main loop. This header is all the
// application needs: it links nothing of the engine or the plug-ins and reaches the plug-ins
// through the abstract registry below, by name, as the interfaces their own headers declare
// (plugins/secure_storage/secure_storage.h, plugins/gtk/application_events.h,
// plugins/url_launcher/url_launcher.h).
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelbo::ui_engine {

// Base of every native plug-in object that the registry hands out.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// The native plug-ins by registry name. Every call runs on the main loop.
class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;

  // The plug-in registered under `name`, or null.
  virtual std::shared_ptr<Plugin> Find(std::string_view name) const = 0;
  // The registered names, in registration order.
  virtual std::vector<std::string> Names() const = 0;

  // The plug-in under `name` as its interface T (T::kName by convention), or null when it is
  // missing or of another kind.
  template <class T>
  std::shared_ptr<T> Get(std::string_view name = T::kName) const {
    return std::dynamic_pointer_cast<T>(Find(name));
  }
};

// What the engine hands the application's entry. Everything here stays valid for the life of
// the process: the launcher owns the window, the view and the loaded application until it exits.
struct AppContext {
  // The running GTK application (its id names the application's data directory).
  GtkApplication* application = nullptr;
  // The container the application fills: a GtkOverlay that fills the view. Its first child is
  // the screen; overlays (alerts) go on top of it.
  GtkContainer* root = nullptr;
  // The launcher's command-line arguments without the program name, in order.
  std::vector<std::string> args;
  // The application's assets folder (data/assets beside the launcher).
  std::string assets_dir;
  // The native plug-ins the launcher registered.
  const PluginRegistry* plugins = nullptr;
};

// The entry that libapp.so exports with C linkage:
//   extern "C" int kelbo_app_main(const kelbo::ui_engine::AppContext& context);
// It returns 0 once the first widget tree is in place; any other value is logged by the engine.
// The context outlives the call, so the application may keep a reference to it.
using AppEntry = int (*)(const AppContext& context);
inline constexpr const char* kAppEntrySymbol = "kelbo_app_main";

}  // namespace kelbo::ui_engine
