/*
 * Turns widget coordinates into root-window coordinates and sends fake pointer and key events
 * there through XTest. Each action flushes its requests to the X server and then runs the main
 * loop, because GTK in this same process must be given time to receive them.
 */
#include "tests/ui/gtk_input.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtkmm/container.h>

#include "kelbo/toolkit/loop.h"

namespace kelbo::uitest {
namespace {

::Display* XDisplayOfGtk() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

}  // namespace

void Settle(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                        time + std::chrono::seconds(1));
}

// The widget must be in a realized window. With that window at (100, 50) and the point at (20, 10)
// inside it, the pointer goes to (120, 60).
void PointAt(Gtk::Widget& widget, int x, int y) {
  Gtk::Widget* top = widget.get_toplevel();
  int wx = 0, wy = 0, ox = 0, oy = 0;
  widget.translate_coordinates(*top, x, y, wx, wy);
  top->get_window()->get_origin(ox, oy);
  ::Display* dpy = XDisplayOfGtk();
  XTestFakeMotionEvent(dpy, -1, ox + wx, oy + wy, CurrentTime);
  XFlush(dpy);
  Settle(std::chrono::milliseconds(60));
}

void ClickAt(Gtk::Widget& widget, int x, int y, unsigned button, std::chrono::milliseconds settle) {
  PointAt(widget, x, y);
  ::Display* dpy = XDisplayOfGtk();
  XTestFakeButtonEvent(dpy, button, True, CurrentTime);
  XFlush(dpy);
  // The loop runs between press and release, so GTK can handle the press by itself first.
  Settle(std::chrono::milliseconds(40));
  XTestFakeButtonEvent(dpy, button, False, CurrentTime);
  XFlush(dpy);
  Settle(settle);
}

void ClickCentre(Gtk::Widget& widget, unsigned button, std::chrono::milliseconds settle) {
  ClickAt(widget, widget.get_allocated_width() / 2, widget.get_allocated_height() / 2, button,
          settle);
}

// A keysym only selects a key, so a capital letter needs Shift among `modifiers`. They go down in
// the given order and up in reverse, around the key.
void PressKey(unsigned long keysym, const std::vector<unsigned long>& modifiers,
              std::chrono::milliseconds settle) {
  ::Display* dpy = XDisplayOfGtk();
  for (unsigned long m : modifiers) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, m), True, 0);
  const KeyCode code = XKeysymToKeycode(dpy, keysym);
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, *it), False, 0);
  }
  XFlush(dpy);
  Settle(settle);
}

}  // namespace kelbo::uitest
