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
// The catalog provided nearest above `widget` (the widget itself included).
const AppLocalizations& l10nOf(const Gtk::Widget& widget);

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
