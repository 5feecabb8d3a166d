/*
 * Paints a filled circle in a widget without a window of its own. The diameter is set at
 * construction and the colour can change later, which queues a redraw but no new layout.
 */
#include "kelbo/presentation/widgets/colour_dot.h"

#include "kelbo/presentation/widgets/frosted.h"

namespace kelbo::app {

ColourDot::ColourDot(int size, const ui::Colour& colour) : size_(size), colour_(colour) {
  set_has_window(false);
  set_valign(Gtk::ALIGN_CENTER);
}

void ColourDot::setColour(const ui::Colour& c) {
  // An equal colour queues no redraw.
  if (c == colour_) return;
  colour_ = c;
  queue_draw();
}

void ColourDot::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = size_;
}

void ColourDot::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = size_;
}

bool ColourDot::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->arc(size_ / 2.0, size_ / 2.0, size_ / 2.0, 0, 2 * G_PI);
  ui::setColour(cr, colour_);
  cr->fill();
  return true;
}

}  // namespace kelbo::app
