#include "kelbo/app/router/localizations_scope.h"

#include <map>
#include <string>

#include "kelbo/core/localization/app_strings.h"

namespace kelbo::app {

namespace {

constexpr const char* kKey = "kelbo-localizations";
using Held = std::shared_ptr<const AppLocalizations>;

}  // namespace

void provideLocalizations(Gtk::Widget& widget, std::shared_ptr<const AppLocalizations> strings) {
  // Owned by the GObject's data slot from here on.
  auto* held = std::make_unique<Held>(std::move(strings)).release();
  g_object_set_data_full(G_OBJECT(widget.gobj()), kKey, held,
                         [](gpointer p) { delete static_cast<Held*>(p); });
}

const AppLocalizations& l10nOf(const Gtk::Widget& widget) {
  for (GtkWidget* w = const_cast<GtkWidget*>(widget.gobj()); w; w = gtk_widget_get_parent(w)) {
    if (auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(w), kKey)); held && *held) {
      return **held;
    }
  }
  // Outside the root: the catalog the process would pick. One instance per language is kept
  // for the life of the process, so references handed out stay valid.
  static std::map<std::string, std::shared_ptr<const AppLocalizations>> kept;
  std::shared_ptr<const AppLocalizations> strings = appStrings();
  auto [it, inserted] = kept.emplace(strings->catalogLocale(), strings);
  return *it->second;
}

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
