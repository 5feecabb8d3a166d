// A round dot of one colour, `size` pixels across.
#pragma once

#include <gtkmm/widget.h>

#include "kelbo/presentation/widgets/widget_math.h"

namespace kelbo::app {

class ColourDot : public Gtk::Widget {
 public:
  ColourDot(int size, const ui::Colour& colour);

  void setColour(const ui::Colour& c);
  // The reference points at the member, so it shows later setColour() calls and must not outlive
  // the widget.
  const ui::Colour& colour() const { return colour_; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  // Diameter in pixels, given as both minimum and natural size on both axes.
  int size_;
  ui::Colour colour_;
};

}  // namespace kelbo::app
