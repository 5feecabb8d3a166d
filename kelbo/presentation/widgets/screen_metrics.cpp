/*
 * Stores insets on the widgets themselves and finds them by walking up the parents, relays a
 * scroll adjustment through a controller's own signal, and tallies haptic requests for the whole
 * process. Listeners connect to the controller, not to the adjustment, so a page can swap its
 * scrolled view without anyone reconnecting.
 */
#include "kelbo/presentation/widgets/screen_metrics.h"

#include <gtkmm/container.h>

#include <memory>

namespace kelbo::app {

namespace {
constexpr const char* kInsetsKey = "kelbo-screen-insets";
HapticCounts& haptics() {
  static HapticCounts counts;
  return counts;
}
}  // namespace

void provideInsets(Gtk::Widget& widget, const ScreenInsets& insets) {
  // Owned by the GObject's data slot from here on.
  auto* copy = std::make_unique<ScreenInsets>(insets).release();
  // Providing again on the same widget frees the earlier copy through its delete function.
  g_object_set_data_full(G_OBJECT(widget.gobj()), kInsetsKey, copy,
                         [](gpointer p) { delete static_cast<ScreenInsets*>(p); });
}

ScreenInsets insetsOf(const Gtk::Widget& widget) {
  // The search starts at the widget itself, so a provider sees its own insets.
  for (GtkWidget* w = const_cast<GtkWidget*>(widget.gobj()); w; w = gtk_widget_get_parent(w)) {
    if (auto* found = static_cast<ScreenInsets*>(g_object_get_data(G_OBJECT(w), kInsetsKey))) {
      return *found;
    }
  }
  return {};
}

ScrollController::~ScrollController() { value_changed_.disconnect(); }

void ScrollController::attach(Glib::RefPtr<Gtk::Adjustment> adjustment) {
  if (disposed_) return;
  // Without this, the previous adjustment would go on firing the signal.
  value_changed_.disconnect();
  adjustment_ = std::move(adjustment);
  if (adjustment_) {
    value_changed_ = adjustment_->signal_value_changed().connect([this] { changed_.emit(); });
  }
  changed_.emit();
}

void ScrollController::detach() {
  value_changed_.disconnect();
  adjustment_.reset();
  if (!disposed_) changed_.emit();
}

std::optional<double> ScrollController::offset() const {
  if (!adjustment_) return std::nullopt;
  // Measured from the lower bound: a value of -20 with a lower bound of -50 is offset 30.
  return adjustment_->get_value() - adjustment_->get_lower();
}

void ScrollController::jumpTo(double offset) {
  if (adjustment_) adjustment_->set_value(adjustment_->get_lower() + offset);
}

void ScrollController::dispose() {
  // Detaching before the flag is set gives listeners one last change, with no offset, before they
  // are dropped.
  detach();
  disposed_ = true;
  changed_.clear();
}

void requestHaptic(HapticKind kind) {
  switch (kind) {
    case HapticKind::light:
      ++haptics().light;
      break;
    case HapticKind::medium:
      ++haptics().medium;
      break;
    case HapticKind::heavy:
      ++haptics().heavy;
      break;
  }
}

HapticCounts hapticCounts() { return haptics(); }

}  // namespace kelbo::app
