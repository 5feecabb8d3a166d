#include "kelbo/presentation/router/localizations_scope.h"

#include <map>
#include <string>

#include "kelbo/core/localization/app_strings.h"

namespace kelbo::app {

namespace {

constexpr const char* kKey = "kelbo-localizations";
using Held = std::shared_ptr<const AppLocalizations>;

// One instance per language for the life of the process.
Held keep(Held strings) {
  static std::map<std::string, Held> kept;
  auto [it, inserted] = kept.emplace(strings->catalogLocale(), strings);
  return it->second;
}

Held& rootStrings() {
  static Held strings;
  return strings;
}

}  // namespace

void provideRootLocalizations(Gtk::Widget& root, std::shared_ptr<const AppLocalizations> strings) {
  if (!strings) return;
  rootStrings() = keep(std::move(strings));
  provideLocalizations(root, rootStrings());
}

void provideLocalizations(Gtk::Widget& widget, std::shared_ptr<const AppLocalizations> strings) {
  // Owned by the GObject's data slot from here on.
  auto* held = std::make_unique<Held>(std::move(strings)).release();
  g_object_set_data_full(G_OBJECT(widget.gobj()), kKey, held,
                         [](gpointer p) { delete static_cast<Held*>(p); });
}

std::shared_ptr<const AppLocalizations> localizationsFor(const Gtk::Widget& widget) {
  for (GtkWidget* w = const_cast<GtkWidget*>(widget.gobj()); w; w = gtk_widget_get_parent(w)) {
    if (auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(w), kKey)); held && *held) {
      return *held;
    }
  }
  return rootLocalizations();
}

std::shared_ptr<const AppLocalizations> rootLocalizations() {
  if (rootStrings()) return rootStrings();
  // No root yet (a screen shown on its own): the catalog the process would pick.
  return keep(appStrings());
}

const AppLocalizations& l10nOf(const Gtk::Widget& widget) { return *localizationsFor(widget); }

void notifyLocalizationsChanged(Gtk::Widget& root) {
  if (auto* localized = dynamic_cast<LocalizedWidget*>(&root)) localized->localizationsChanged();
  // Internal children too: a page may sit inside any container.
  if (!GTK_IS_CONTAINER(root.gobj())) return;
  gtk_container_forall(
      GTK_CONTAINER(root.gobj()),
      [](GtkWidget* child, gpointer) {
        if (Gtk::Widget* w = Glib::wrap(child)) notifyLocalizationsChanged(*w);
      },
      nullptr);
}

}  // namespace kelbo::app
