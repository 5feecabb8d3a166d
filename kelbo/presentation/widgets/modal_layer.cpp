#include "kelbo/presentation/widgets/modal_layer.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

namespace {

constexpr const char* kWatchedKey = "kelbo-modal-keys";

struct Entry {
  GtkWidget* layer = nullptr;   // weak: cleared by GObject when the layer goes
  GtkWidget* opener = nullptr;  // strong: given the focus back on closing
  ModalLayerKeys keys;
  gulong allocated = 0;
  bool focused = false;
};

// Newest last. Each entry lives on the heap so that the weak pointers stay put.
std::vector<std::unique_ptr<Entry>>& entries() {
  static std::vector<std::unique_ptr<Entry>> list;
  return list;
}

void dropEntry(std::unique_ptr<Entry>& e) {
  if (e->layer) {
    if (e->allocated) g_signal_handler_disconnect(e->layer, e->allocated);
    g_object_remove_weak_pointer(G_OBJECT(e->layer), reinterpret_cast<gpointer*>(&e->layer));
  }
  if (e->opener) g_object_unref(e->opener);
}

void prune() {
  auto& list = entries();
  for (auto it = list.begin(); it != list.end();) {
    if (!(*it)->layer) {
      dropEntry(*it);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

GtkWidget* toplevelOf(GtkWidget* w) {
  GtkWidget* top = gtk_widget_get_toplevel(w);
  return GTK_IS_WINDOW(top) ? top : nullptr;
}

// The newest open layer on `window` (any window when null). A layer of a page that is not on
// screen (one pushed over it) holds nothing.
Entry* topOn(GtkWidget* window) {
  prune();
  auto& list = entries();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    GtkWidget* layer = (*it)->layer;
    if (!gtk_widget_get_mapped(layer)) continue;
    if (!window || toplevelOf(layer) == window) return it->get();
  }
  return nullptr;
}

bool inside(GtkWidget* w, GtkWidget* layer) {
  return w && (w == layer || gtk_widget_is_ancestor(w, layer));
}

// Forgets which child held the focus, from `from` up to and including `layer`, so that the
// next focus move starts at the layer's first (or last) control again.
void forgetFocusChain(GtkWidget* from, GtkWidget* layer) {
  for (GtkWidget* p = from; p; p = gtk_widget_get_parent(p)) {
    if (GTK_IS_CONTAINER(p)) gtk_container_set_focus_child(GTK_CONTAINER(p), nullptr);
    if (p == layer) break;
  }
}

void focusFirst(GtkWidget* window, GtkWidget* layer, GtkDirectionType direction) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (inside(focus, layer)) forgetFocusChain(gtk_widget_get_parent(focus), layer);
  forgetFocusChain(layer, layer);
  if (!gtk_widget_child_focus(layer, direction) && !inside(focus, layer)) {
    // Nothing to focus in the layer: nothing behind it keeps the focus either.
    gtk_window_set_focus(GTK_WINDOW(window), nullptr);
  }
}

// Tab and Shift+Tab: round the layer's controls, wrapping at either end.
void cycle(GtkWidget* window, GtkWidget* layer, GtkDirectionType direction) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (!inside(focus, layer)) {
    focusFirst(window, layer, direction);
    return;
  }
  if (gtk_widget_child_focus(layer, direction)) return;
  focusFirst(window, layer, direction);
}

void focusWidget(GtkWidget* w) {
  // An entry given the focus back keeps its caret and selection instead of selecting all.
  if (GTK_IS_ENTRY(w)) {
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(w));
  } else {
    gtk_widget_grab_focus(w);
  }
}

void focusInitially(Entry& e) {
  if (e.focused || !e.layer || !gtk_widget_get_mapped(e.layer)) return;
  GtkWidget* window = toplevelOf(e.layer);
  if (!window) return;
  e.focused = true;
  if (e.keys.initialFocus) {
    if (Gtk::Widget* chosen = e.keys.initialFocus()) {
      GtkWidget* w = chosen->gobj();
      if (inside(w, e.layer) && gtk_widget_get_can_focus(w) && gtk_widget_is_drawable(w)) {
        focusWidget(w);
        return;
      }
    }
  }
  focusFirst(window, e.layer, GTK_DIR_TAB_FORWARD);
}

std::optional<GtkDirectionType> arrowDirection(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      return GTK_DIR_UP;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      return GTK_DIR_DOWN;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return GTK_DIR_LEFT;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return GTK_DIR_RIGHT;
    default:
      return std::nullopt;
  }
}

gboolean onKeyPress(GtkWidget* window, GdkEventKey* event, gpointer) {
  Entry* top = topOn(window);
  if (!top) return FALSE;
  GtkWidget* layer = top->layer;
  // A key before the layer was laid out still lands in it.
  focusInitially(*top);
  switch (event->keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_ISO_Left_Tab: {
      const bool back =
          event->keyval == GDK_KEY_ISO_Left_Tab || (event->state & GDK_SHIFT_MASK) != 0;
      cycle(window, layer, back ? GTK_DIR_TAB_BACKWARD : GTK_DIR_TAB_FORWARD);
      return TRUE;
    }
    case GDK_KEY_Escape:
      if (top->keys.dismiss) {
        Action dismiss = top->keys.dismiss;  // may close the layer, and this entry with it
        dismiss();
      }
      return TRUE;
    default:
      break;
  }
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (!inside(focus, layer)) return TRUE;
  // The focused control first (Return and Space act on it); what it leaves goes no further
  // than the layer, so the window's own bindings cannot move the focus out of it.
  g_object_ref(layer);
  const bool handled = gtk_window_propagate_key_event(GTK_WINDOW(window), event);
  if (!handled && (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) == 0) {
    if (auto direction = arrowDirection(event->keyval)) {
      if (inside(gtk_window_get_focus(GTK_WINDOW(window)), layer)) {
        gtk_widget_child_focus(layer, *direction);
      }
    }
  }
  g_object_unref(layer);
  return TRUE;
}

void watchWindow(GtkWidget* window) {
  if (g_object_get_data(G_OBJECT(window), kWatchedKey)) return;
  g_object_set_data(G_OBJECT(window), kWatchedKey, GINT_TO_POINTER(1));
  // Before the window's own handling: its mnemonics, accelerators and focus bindings would
  // reach the page behind the layer.
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
  // The first key after a layer opened under the pointer turns the focus ring on without moving
  // the focus (an alert's one button): the focused control draws it only when asked to.
  g_signal_connect(window, "notify::focus-visible", G_CALLBACK(+[](GtkWidget* w, GParamSpec*) {
                     if (GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w))) {
                       gtk_widget_queue_draw(focus);
                     }
                   }),
                   nullptr);
}

void onAllocated(GtkWidget* layer, GdkRectangle*, gpointer) {
  if (GtkWidget* window = toplevelOf(layer)) watchWindow(window);
  // Focused once laid out, so that a control scrolled into view is scrolled by its real place.
  for (auto& e : entries()) {
    if (e->layer != layer || e->focused) continue;
    GtkWidget* held = GTK_WIDGET(g_object_ref(layer));
    toolkit::post([held] {
      for (auto& entry : entries()) {
        if (entry->layer == held) focusInitially(*entry);
      }
      g_object_unref(held);
    });
  }
}

}  // namespace

void openModalLayer(Gtk::Widget& layer, ModalLayerKeys keys) {
  GtkWidget* w = layer.gobj();
  closeModalLayer(layer);
  auto e = std::make_unique<Entry>();
  e->layer = w;
  g_object_add_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&e->layer));
  e->keys = std::move(keys);
  GtkWidget* window = toplevelOf(w);
  // The opener: the control whose tap is opening it; else, while the keyboard is in use, the
  // focused control; else the control tapped last (a layer opened once the work of a tap has
  // answered, the focus left where the window put it at first or dropped meanwhile).
  GtkWidget* opener = PressableScale::activating();
  GtkWidget* focus = window ? gtk_window_get_focus(GTK_WINDOW(window)) : nullptr;
  if (opener && window && toplevelOf(opener) != window) opener = nullptr;
  if (!opener && focus && gtk_window_get_focus_visible(GTK_WINDOW(window))) opener = focus;
  if (!opener) opener = PressableScale::lastActivated();
  if (!opener) opener = focus;
  if (opener && !inside(opener, w)) e->opener = GTK_WIDGET(g_object_ref(opener));
  if (window) {
    watchWindow(window);
    // Until the layer's own control takes it, no key goes to the focus behind it.
    if (focus && !inside(focus, w)) gtk_window_set_focus(GTK_WINDOW(window), nullptr);
  }
  e->allocated = g_signal_connect_after(w, "size-allocate", G_CALLBACK(onAllocated), nullptr);
  entries().push_back(std::move(e));
  if (gtk_widget_get_mapped(w) && gtk_widget_get_allocated_width(w) > 1) {
    onAllocated(w, nullptr, nullptr);
  }
}

void closeModalLayer(Gtk::Widget& layer) {
  GtkWidget* w = layer.gobj();
  auto& list = entries();
  auto it = std::find_if(list.begin(), list.end(), [w](const auto& e) { return e->layer == w; });
  if (it == list.end()) return;
  std::unique_ptr<Entry> e = std::move(*it);
  list.erase(it);
  GtkWidget* opener = e->opener;
  e->opener = nullptr;
  GtkWidget* window = toplevelOf(w);
  dropEntry(e);
  GtkWidget* focus = window ? gtk_window_get_focus(GTK_WINDOW(window)) : nullptr;
  // Focus given elsewhere meanwhile (a page pushed by the layer's action) stays there.
  const bool focusInLayer = !focus || inside(focus, w);
  // Back to the opener only while it is still on screen in the same window.
  if (opener && focusInLayer && toplevelOf(opener) == window && gtk_widget_is_drawable(opener) &&
      gtk_widget_get_can_focus(opener) && gtk_widget_is_sensitive(opener)) {
    focusWidget(opener);
  } else if (focusInLayer && focus) {
    // A leaving layer keeps no focus: its controls take no more keys.
    gtk_window_set_focus(GTK_WINDOW(window), nullptr);
  }
  if (opener) g_object_unref(opener);
}

bool dismissTopModalLayer() {
  Entry* top = topOn(nullptr);
  if (!top) return false;
  if (top->keys.dismiss) {
    Action dismiss = top->keys.dismiss;
    dismiss();
  }
  return true;
}

bool modalLayerOpen() { return topOn(nullptr) != nullptr; }

}  // namespace kelbo::app
