/*
 * Builds the settings page's widgets out of managed GTK children and paints the hairline, the
 * avatar disc and the turning ring itself. A section wraps a card, a card stacks rows with
 * hairlines between them, and a row joins icon, label and end element, inside a press target when
 * it has a tap action. Optional parts that are left out stay null pointers, and the query methods
 * read those pointers instead of separate flags. A row's parts are fixed when it is built, so
 * changing one means handing the card a new row in its place.
 */
#include "kelbo/presentation/settings/settings_widgets.h"

#include <cmath>

#include "kelbo/presentation/widgets/frosted.h"
#include "kelbo/presentation/widgets/images.h"

namespace kelbo::app {
namespace {

using ui::Colour;

constexpr auto kTurn = std::chrono::milliseconds(900);
constexpr int kRowPadding = 16;
constexpr int kIconTileSide = 32;
constexpr int kIconSide = 18;
constexpr int kChevronSide = 16;
constexpr Colour kRowHighlight = Colour::white(0.06);
constexpr Colour kDivider = Colour::white(0.1);
// Shared by the row cards and the account header, so both kinds of panel look alike.
constexpr ui::Glass kCardGlass{16, 16, Colour::white(0.08), Colour::white(0.16)};

// The small rounded tile behind a row's icon.
Gtk::Widget* makeIconTile(const SvgGenImage& icon) {
  auto* tile = Gtk::make_managed<GlassBox>(ui::Glass{8, 0, Colour::white(0.12), Colour::white(0)},
                                           kIconTileSide, kIconTileSide);
  tile->add(*icon.svg(kIconSide, kIconSide, BoxFit::contain, Colour::white(1)));
  tile->set_valign(Gtk::ALIGN_CENTER);
  return tile;
}

// A hairline across the card between two rows.
class Divider : public Gtk::Widget {
 public:
  Divider() {
    set_has_window(false);
    // Starts the line under the labels: 16 of row padding, 32 of icon tile and the row's spacing
    // of 12 put it 60 pixels in. The 12 has to follow the spacing given in SettingsRow.
    set_margin_start(kRowPadding + kIconTileSide + 12);
  }

 protected:
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = 1;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    ui::setColour(cr, kDivider);
    cr->rectangle(0, 0, get_allocated_width(), 1);
    cr->fill();
    return true;
  }
};

// The initial on a disc running from blue to violet.
class Avatar : public Gtk::Widget {
 public:
  explicit Avatar(std::string initial) : initial_(std::move(initial)) { set_has_window(false); }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = SettingsHeaderCard::kAvatarSide;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = SettingsHeaderCard::kAvatarSide;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double side = SettingsHeaderCard::kAvatarSide;
    // The gradient runs along the diagonal of the square, from its top left corner to the bottom
    // right one.
    auto gradient = Cairo::LinearGradient::create(0, 0, side, side);
    gradient->add_color_stop_rgb(0, 0.24, 0.52, 1.0);
    gradient->add_color_stop_rgb(1, 0.56, 0.33, 0.98);
    cr->arc(side / 2, side / 2, side / 2, 0, 2 * M_PI);
    cr->set_source(gradient);
    cr->fill();
    auto layout = create_pango_layout(initial_);
    Pango::FontDescription font("Sans Bold");
    // An absolute size is in device units, so the letter keeps its proportion to the fixed disc
    // whatever the font resolution.
    font.set_absolute_size(24 * PANGO_SCALE);
    layout->set_font_description(font);
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    // Centres the measured text: a letter 16 wide and 28 high on the 56-pixel disc starts at (20,
    // 14).
    cr->move_to((side - w) / 2, (side - h) / 2);
    ui::setColour(cr, Colour::white(1));
    layout->show_in_cairo_context(cr);
    return true;
  }

 private:
  std::string initial_;
};

}  // namespace

// ---- ProgressRing ----

ProgressRing::ProgressRing() : turn_(*this, kTurn) {
  set_has_window(false);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  // A tick only asks for a repaint; on_draw reads the angle from the controller.
  turn_.onTick = [this] { queue_draw(); };
}

// The turning starts when the ring is mapped, not when it is built. A ring mapped again while
// still turning goes on from where it is.
void ProgressRing::on_map() {
  Gtk::Widget::on_map();
  if (!turn_.isAnimating()) turn_.repeat(false);
}

void ProgressRing::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = kSide;
}

void ProgressRing::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = kSide;
}

bool ProgressRing::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // A stroke lies half on each side of its path, so the radius is (20 - 2) / 2 = 9 and the outer
  // edge just touches the widget's border at 10.
  const double r = (kSide - kStroke) / 2;
  // Turns the controller's value into an angle. Cairo measures from the right and, with y pointing
  // down, clockwise, so 0.25 starts the arc at the bottom.
  const double start = turn_.value() * 2 * M_PI;
  cr->set_line_width(kStroke);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  ui::setColour(cr, Colour::white(0.2));
  cr->arc(kSide / 2.0, kSide / 2.0, r, 0, 2 * M_PI);
  cr->stroke();
  ui::setColour(cr, Colour::white(1));
  // The bright arc covers three quarters of the faint full circle beneath it; the gap is what
  // makes the turning visible.
  cr->arc(kSide / 2.0, kSide / 2.0, r, start, start + 1.5 * M_PI);
  cr->stroke();
  return true;
}

// ---- SettingsRow ----

SettingsRow::SettingsRow(const SvgGenImage& icon, const std::string& label, Action onTap,
                         Gtk::Widget* end)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), label_(label) {
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  line->set_size_request(-1, kHeight);
  line->set_margin_start(kRowPadding);
  line->set_margin_end(kRowPadding);
  line->pack_start(*makeIconTile(icon), Gtk::PACK_SHRINK);
  auto* text = makeLabel(label, TextStyle{16, 500, Colour::white(1), std::nullopt});
  text->set_xalign(0);
  text->set_ellipsize(Pango::ELLIPSIZE_END);
  line->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  // A given end element takes the chevron's place, so a tappable row may show none. Either way
  // end_ is set from here on.
  if (end) {
    end_ = end;
  } else {
    chevron_ = Gtk::make_managed<DirectionalFlip>(Assets::icChevronRight.svg(
        kChevronSide, kChevronSide, BoxFit::contain, Colour::white(0.5)));
    end_ = chevron_;
  }
  end_->set_valign(Gtk::ALIGN_CENTER);
  line->pack_end(*end_, Gtk::PACK_SHRINK);
  // Without an action the line goes straight into the row and press_ stays null, which is how
  // tappable, simulateTap and target tell the two kinds apart.
  if (onTap) {
    press_ = Gtk::make_managed<PressableScale>(std::move(onTap), 0.98, kRowHighlight, 0);
    press_->add(*line);
    pack_start(*press_, Gtk::PACK_SHRINK);
  } else {
    pack_start(*line, Gtk::PACK_SHRINK);
  }
  show_all_children();
}

// Finds a ring that is the end element itself or a direct child of it; one nested deeper is not
// noticed.
bool SettingsRow::showsProgress() const {
  if (dynamic_cast<ProgressRing*>(end_)) return true;
  auto* box = dynamic_cast<Gtk::Container*>(end_);
  if (!box) return false;
  for (Gtk::Widget* child : box->get_children()) {
    if (dynamic_cast<ProgressRing*>(child)) return true;
  }
  return false;
}

void SettingsRow::simulateTap() {
  if (!press_) return;
  press_->simulatePress();
  press_->simulateRelease(true);
}

Gtk::Widget& SettingsRow::target() {
  if (press_) return *press_;
  return *this;
}

// ---- SettingsCard and SettingsSection ----

SettingsCard::SettingsCard(const std::vector<SettingsRow*>& rows) : GlassBox(kCardGlass) {
  // Lines go before every row but the first, so three rows make five children and the row at index
  // 2 sits at position 4.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) column_.pack_start(*Gtk::make_managed<Divider>(), Gtk::PACK_SHRINK);
    column_.pack_start(*rows[i], Gtk::PACK_SHRINK);
  }
  rows_ = rows;
  add(column_);
  column_.show_all();
}

// An index past the last row changes nothing, and the new row is then not placed.
void SettingsCard::replaceRow(std::size_t index, SettingsRow* row) {
  if (index >= rows_.size()) return;
  SettingsRow* old = rows_[index];
  // Has to be read before the old row is destroyed. The index will not do, because the dividers
  // count as children too: index 1 sits at position 2.
  const int position = column_.child_property_position(*old).get_value();
  // Destroying takes the managed row off the card and frees it.
  gtk_widget_destroy(GTK_WIDGET(old->gobj()));
  // Packing appends at the bottom, below the other rows, so the new row is then moved to the old
  // one's position.
  column_.pack_start(*row, Gtk::PACK_SHRINK);
  column_.reorder_child(*row, position);
  // The row's constructor has already shown its children; only the row itself is still hidden.
  row->show();
  rows_[index] = row;
}

SettingsSection::SettingsSection(const std::string& title, const std::vector<SettingsRow*>& rows)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), title_(title) {
  auto* heading = makeLabel(title, TextStyle{14, 600, Colour::white(0.6), std::nullopt});
  heading->set_xalign(0);
  heading->set_margin_start(4);
  pack_start(*heading, Gtk::PACK_SHRINK);
  card_ = Gtk::make_managed<SettingsCard>(rows);
  pack_start(*card_, Gtk::PACK_SHRINK);
  show_all_children();
}

// ---- SettingsHeaderCard ----

SettingsHeaderCard::SettingsHeaderCard(const std::string& initial,
                                       const std::optional<std::string>& email)
    : GlassBox(kCardGlass), initial_(initial) {
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  line->set_margin_start(16);
  line->set_margin_end(16);
  line->set_margin_top(16);
  line->set_margin_bottom(16);
  line->pack_start(*Gtk::make_managed<Avatar>(initial), Gtk::PACK_SHRINK);
  // An empty address counts as none: no label is made and emailText reports no value instead of an
  // empty string.
  if (email && !email->empty()) {
    email_ = makeLabel(*email, TextStyle{16, 500, Colour::white(1), std::nullopt});
    email_->set_xalign(0);
    // Lets a long address be cut with an ellipsis instead of widening the page.
    email_->set_ellipsize(Pango::ELLIPSIZE_END);
    email_->set_single_line_mode(true);
    line->pack_start(*email_, Gtk::PACK_EXPAND_WIDGET);
  }
  add(*line);
  line->show_all();
}

std::optional<std::string> SettingsHeaderCard::emailText() const {
  if (!email_) return std::nullopt;
  return email_->get_text();
}

// ---- VersionFooter ----

VersionFooter::VersionFooter(const std::string& text) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  // Leaves the footer an empty box, and text then returns no value.
  if (text.empty()) return;
  label_ = makeLabel(text, TextStyle{12, 400, Colour::white(0.5), std::nullopt});
  label_->set_halign(Gtk::ALIGN_CENTER);
  label_->set_justify(Gtk::JUSTIFY_CENTER);
  pack_start(*label_, Gtk::PACK_SHRINK);
  label_->show();
}

std::optional<std::string> VersionFooter::text() const {
  if (!label_) return std::nullopt;
  return label_->get_text();
}

}  // namespace kelbo::app
