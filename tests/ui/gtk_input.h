// A person's pointer and keyboard for in-process UI tests: events made by the X server's test
// extension (XTest) on the display GTK uses, so they arrive the way a real click or key press
// does, through the server, to whatever window is under the pointer or has the focus.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <vector>

namespace kelbo::uitest {

// Moves the pointer to the point (x, y) of `widget` and clicks `button` there, then lets the
// main loop handle what the click caused for `settle`.
void ClickAt(Gtk::Widget& widget, int x, int y, unsigned button = 1,
             std::chrono::milliseconds settle = std::chrono::milliseconds(150));
// The same in the middle of `widget`.
void ClickCentre(Gtk::Widget& widget, unsigned button = 1,
                 std::chrono::milliseconds settle = std::chrono::milliseconds(150));
// Moves the pointer to the point (x, y) of `widget`, so that key presses go to its window (the
// test server has no window manager to give the focus).
void PointAt(Gtk::Widget& widget, int x, int y);
// Presses and releases the key `keysym` with `modifiers` (keysyms, such as XK_Alt_L) held.
void PressKey(unsigned long keysym, const std::vector<unsigned long>& modifiers = {},
              std::chrono::milliseconds settle = std::chrono::milliseconds(150));
// Runs the main loop for `time`.
void Settle(std::chrono::milliseconds time);

}  // namespace kelbo::uitest
