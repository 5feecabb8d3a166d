// The display language's texts as the widgets inside the application's root see them. The
// root provides the catalog; a widget outside any provider gets appStrings()'s choice.
//
//   label->set_text(l10nOf(*this).alertErrorTitle());
#pragma once

#include <gtkmm/widget.h>

#include <memory>

#include "kelbo/l10n/app_localizations.h"

namespace kelbo::app {

void provideLocalizations(Gtk::Widget& widget, std::shared_ptr<const AppLocalizations> strings);
// The application root's catalog: provided to `root` and read by widgets not yet placed under
// any provider (a screen is built before it joins the page stack). Every catalog handed out
// this way lives as long as the process, so references to it stay valid.
void provideRootLocalizations(Gtk::Widget& root, std::shared_ptr<const AppLocalizations> strings);
// The catalog provided nearest above `widget` (the widget itself included); outside any
// provider, the root's, or appStrings()'s choice while no root has provided one.
const AppLocalizations& l10nOf(const Gtk::Widget& widget);
std::shared_ptr<const AppLocalizations> localizationsFor(const Gtk::Widget& widget);
// The root's catalog, or appStrings()'s choice while no root has provided one.
std::shared_ptr<const AppLocalizations> rootLocalizations();

// A widget whose texts come from l10nOf(): told when the display language changes, so that it
// refreshes them in place and keeps its state.
class LocalizedWidget {
 public:
  virtual ~LocalizedWidget() = default;
  virtual void localizationsChanged() = 0;
};
// Tells every LocalizedWidget under `root` (itself included).
void notifyLocalizationsChanged(Gtk::Widget& root);

}  // namespace kelbo::app
