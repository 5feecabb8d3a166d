// GTK for in-process UI tests: one virtual X display for the whole process, and what a test
// reads back from the windows it opens there.
#pragma once

#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelbo::uitest {

struct GtkStartOptions {
  // Points the session bus at nothing, so no service of the host's desktop answers the code
  // under test. Off for suites that keep the bus they were started with.
  bool cut_session_bus = true;
  // Desktop settings held in memory: a lost bus connection to a settings service would end the
  // process.
  bool settings_in_memory = false;
};

// Starts Xvfb, points GTK at it and initialises GTK and the application's assets from
// `assets_dir`. Only the first call does this, and every later call returns its outcome: GTK
// cannot reconnect once its display is gone, so the display lives until the process ends.
bool StartGtkOnVirtualDisplay(const std::string& assets_dir, const GtkStartOptions& options = {});

struct Rgb {
  int r, g, b;
};

// The colour on screen at a point of `widget`, read from its top-level window; none when the
// window cannot be read.
std::optional<Rgb> WidgetPixel(Gtk::Widget& widget, int x, int y);

// The rows of `widget` (from `top` to `bottom`, widget coordinates, over its whole width) that
// hold ink: a pixel whose colour differs from `background` by more than `threshold` in some
// channel. The first and last such row; none when there is no ink or the window cannot be read.
struct InkRows {
  int first, last;
  double middle() const { return (first + last + 1) / 2.0; }
};
std::optional<InkRows> InkRowsIn(Gtk::Widget& widget, int top, int bottom, Rgb background,
                                 int threshold = 90);
// Where `label`'s text sits on screen in `box` (a button, a chip, a pill around it): the middle
// of its ink, counted from the middle of `box`, in pixels (positive: below). Measured over the
// label's columns, the whole box high less 4 px at each edge, against `background`.
std::optional<double> InkOffsetFromMiddle(Gtk::Widget& box, Gtk::Widget& label, Rgb background);
// Writes what `window` shows to the PNG file `png`, creating its folder; false when it cannot.
bool SaveWindowPng(Gtk::Window& window, const std::filesystem::path& png);

// Display languages whose scripts are furthest from Latin and from each other: the screens are
// shot in each for a person to look at.
inline constexpr std::array<std::string_view, 7> kScriptSampleLanguages = {"ko", "ja", "zh", "ar",
                                                                           "hi", "th", "ka"};

// The texts of the labels under `root` (internal children too) that show a glyph no installed
// font has, each with how many: what a person would see as empty boxes.
std::vector<std::string> TextsWithMissingGlyphs(Gtk::Widget& root);

}  // namespace kelbo::uitest
