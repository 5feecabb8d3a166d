/*
 * Hangs a pair of weak references, the cubit and the router, on a widget as GObject data, and
 * finds it again by walking up the parents. A lookup gives a result only after provideHomeScope
 * has run on the widget or one of its ancestors, and it hands out a strong reference or null.
 * Sharing takes the cubit directly and turns the button's box into the origin that the share call
 * expects.
 */
#include "kelbo/presentation/home/home_scope.h"

#include "kelbo/core/config/config.h"
#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/home/home_cubit.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

namespace {

constexpr const char* kHomeScopeKey = "kelbo-home-scope";

struct HomeScope {
  std::weak_ptr<HomeCubit> cubit;
  std::weak_ptr<toolkit::Router> router;
};

// The walk starts at the widget itself, so a scope also finds its own slot, and with nested scopes
// the inner one wins.
const HomeScope* scopeOf(const Gtk::Widget& widget) {
  for (GtkWidget* w = const_cast<GtkWidget*>(widget.gobj()); w; w = gtk_widget_get_parent(w)) {
    if (auto* scope = static_cast<HomeScope*>(g_object_get_data(G_OBJECT(w), kHomeScopeKey))) {
      return scope;
    }
  }
  return nullptr;
}

}  // namespace

void provideHomeScope(Gtk::Widget& scope, const std::shared_ptr<HomeCubit>& cubit,
                      const std::shared_ptr<toolkit::Router>& router) {
  // Owned by the GObject's data slot from here on.
  auto* slot = std::make_unique<HomeScope>(HomeScope{cubit, router}).release();
  // Setting the key again on the same widget frees the former slot through its deleter; the last
  // slot is freed with the widget.
  g_object_set_data_full(G_OBJECT(scope.gobj()), kHomeScopeKey, slot,
                         [](gpointer p) { delete static_cast<HomeScope*>(p); });
}

std::shared_ptr<HomeCubit> homeCubitOf(const Gtk::Widget& widget) {
  const HomeScope* scope = scopeOf(widget);
  return scope ? scope->cubit.lock() : nullptr;
}

std::shared_ptr<toolkit::Router> homeRouterOf(const Gtk::Widget& widget) {
  const HomeScope* scope = scopeOf(widget);
  return scope ? scope->router.lock() : nullptr;
}

void shareAppFrom(HomeCubit& home, const AppLocalizations& l10n, std::optional<ScreenRect> rect) {
  std::optional<ShareOrigin> origin;
  if (rect) {
    origin = ShareOrigin{static_cast<double>(rect->x), static_cast<double>(rect->y),
                         static_cast<double>(rect->width), static_cast<double>(rect->height)};
  }
  toolkit::unawaited(
      home.shareApp(l10n.homeShareMessage(std::string(Config::websiteBase())), origin));
}

}  // namespace kelbo::app
