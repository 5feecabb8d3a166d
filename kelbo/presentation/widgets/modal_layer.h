// The keyboard side of every layer laid over the whole window (an alert, a sheet, a busy veil):
// while one is open it alone takes keys. The pointer side is each layer's own scrim.
//
// While a layer is open, and it is the newest one open on its window:
// - the focus moves into it once it is laid out (to `initialFocus` when given, else to its
//   first control in Tab order); with nothing to focus in it, no widget keeps the focus;
// - Tab and Shift+Tab go round its controls only, and the arrow keys move among them;
// - Escape and the back action run `dismiss` (a layer without one ignores them);
// - every other key goes to the focused control inside it, and never to anything behind it.
// Closing gives the focus back to the control that opened the layer: the one whose tap opened
// it, else the one that had the focus then.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

#include "kelbo/presentation/widgets/controls.h"

namespace kelbo::app {

struct ModalLayerKeys {
  Action dismiss{};
  std::function<Gtk::Widget*()> initialFocus{};
};

// `layer` must already be in its window's widget tree.
void openModalLayer(Gtk::Widget& layer, ModalLayerKeys keys);
// Safe to call more than once and for a layer never opened.
void closeModalLayer(Gtk::Widget& layer);
// The back action while a layer is open: asks the newest one to close. True when a layer was
// open (the back action is then spent on it, whether it closes or not).
bool dismissTopModalLayer();
bool modalLayerOpen();

}  // namespace kelbo::app
