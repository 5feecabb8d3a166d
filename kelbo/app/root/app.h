// The application's root component: the router's pages in the theme and display language,
// the lifecycle taken from the window's state, and the system back request (Alt+Left, the
// Back key or the pointer's back button).
//
//   static auto app = App::create(rootOverlay, gtkApplication);
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>

#include "kelbo/app/root/app_root_state.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/presentation/router/router_view.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

// Wraps every page once more, above the top inset (the update overlay goes here).
using PageOverlay = std::function<Gtk::Widget*(Gtk::Widget* page)>;
void setPageOverlay(PageOverlay overlay);

class App {
 public:
  static constexpr const char* kTitle = "Kelbo";

  // Fills `root` (its first child becomes the pages) and starts following its window.
  // `application` is closed by a back request on the required update prompt.
  static std::unique_ptr<App> create(Gtk::Overlay& root, GtkApplication* application);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  toolkit::Router& router() { return *router_; }
  RouterView& view() { return *view_; }
  AppRootState& state() { return *state_; }

  // A system back request: the update prompt first, then the navigator.
  void handleBackRequest();
  // What the window's state says of the lifecycle now; reported step by step.
  void updateLifecycle();

 private:
  App(Gtk::Overlay& root, GtkApplication* application);
  void applyLocale(const AppLocaleState& state);
  void attachToWindow();
  Gtk::Widget* wrapPage(Gtk::Widget* page);

  Gtk::Overlay& root_;
  GtkApplication* application_;
  std::shared_ptr<AppRootState> state_;
  std::shared_ptr<toolkit::Router> router_;
  std::unique_ptr<RouterView> view_;
  std::shared_ptr<AppLocaleCubit> locale_;
  toolkit::StreamSubscription localeChanges_;
  Gtk::Window* window_ = nullptr;
  std::optional<AppLifecycleState> reported_;
  std::vector<sigc::connection> connections_;
  std::vector<sigc::connection> windowConnections_;  // of window_ only
};

}  // namespace kelbo::app
