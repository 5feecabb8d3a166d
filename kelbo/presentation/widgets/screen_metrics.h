// What a component reads of its surroundings: the safe-area and view insets that a page
// provides to its subtree, the scroll controller of a page, and the haptic feedback requests
// (which the desktop ignores but counts, so tests can see them).
#pragma once

#include <glibmm/refptr.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/widget.h>
#include <sigc++/signal.h>

#include <memory>
#include <optional>

#include "kelbo/presentation/widgets/widget_math.h"

namespace kelbo::app {

// Insets a page provides to everything inside `widget` (the nearest provider above a widget
// wins). Both default to zero.
struct ScreenInsets {
  EdgeInsets padding;     // safe area
  EdgeInsets viewInsets;  // keyboard and similar
  bool operator==(const ScreenInsets&) const = default;
};
void provideInsets(Gtk::Widget& widget, const ScreenInsets& insets);
ScreenInsets insetsOf(const Gtk::Widget& widget);
inline EdgeInsets safeAreaOf(const Gtk::Widget& widget) { return insetsOf(widget).padding; }

// The scroll position of one page, shared between the page and the bars that react to it.
// It has a position only while a scrolled view is attached.
class ScrollController {
 public:
  ScrollController() = default;
  ~ScrollController();
  ScrollController(const ScrollController&) = delete;
  ScrollController& operator=(const ScrollController&) = delete;

  void attach(Glib::RefPtr<Gtk::Adjustment> adjustment);
  void detach();
  bool hasClients() const { return static_cast<bool>(adjustment_); }
  // The offset of the single position, or none while nothing is attached.
  std::optional<double> offset() const;
  void jumpTo(double offset);
  // Fires on every change of the offset (and when a view is attached or detached).
  sigc::signal<void()>& signalChanged() { return changed_; }

  // Releases the controller: it detaches and tells nobody again.
  void dispose();
  bool isDisposed() const { return disposed_; }

 private:
  Glib::RefPtr<Gtk::Adjustment> adjustment_;
  sigc::connection value_changed_;
  sigc::signal<void()> changed_;
  bool disposed_ = false;
};

enum class HapticKind { light, medium, heavy };
struct HapticCounts {
  int light = 0;
  int medium = 0;
  int heavy = 0;
};
// Asks for haptic feedback; desktops have none, so this only counts.
void requestHaptic(HapticKind kind);
HapticCounts hapticCounts();

}  // namespace kelbo::app
