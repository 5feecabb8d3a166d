/*
 * Draws the speed test's controls and results with GTK and Cairo. Each widget builds its children
 * once and is then updated in place through setPhase(), set() or show(), so a new state never
 * rebuilds the layout. The button hands its phase to an inner disc, which picks the ring and glyph
 * and runs the animation only while a test runs. The results panel takes its rows from
 * speedTestRows() and relies on their fixed order to update values by index.
 */
#include "kelbo/presentation/speedtest/speed_test_widgets.h"

#include <cmath>
#include <string>
#include <string_view>

#include "kelbo/presentation/widgets/frosted.h"

namespace kelbo::app {

namespace {

using ui::Colour;

// Strips spaces, tabs and line breaks at both ends. For " jp\n", b is 1 and e is 2, so substr(1,
// 2) gives "jp"; text of nothing but whitespace gives an empty string.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// ---- The start/stop disc ----

class SpeedTestButton::Disc : public Gtk::Widget {
 public:
  Disc(double size, SpeedTestPhase phase) : size_(size), phase_(phase), turn_(*this, kTurn) {
    set_has_window(false);
    turn_.onTick = [this] { queue_draw(); };
    // Starts the animation at once if the disc is created during a run, since setPhase() ignores a
    // phase equal to the current one.
    sync();
  }
  void setPhase(SpeedTestPhase phase) {
    if (phase == phase_) return;
    phase_ = phase;
    sync();
    queue_draw();
  }
  bool turning() const { return turn_.isAnimating(); }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = static_cast<int>(size_);
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = static_cast<int>(size_);
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double c = size_ / 2;
    cr->arc(c, c, c, 0, 2 * M_PI);
    auto fill = Cairo::LinearGradient::create(0, 0, size_, size_);
    fill->add_color_stop_rgba(0, 1, 1, 1, 0.30);
    fill->add_color_stop_rgba(1, 1, 1, 1, 0.06);
    cr->set_source(fill);
    cr->fill();

    // For a disc of 180 the radius is 90 - 10 - 3.565 = 76.435. Half the stroke lies outside it,
    // so the ring's outer edge ends 10 pixels inside the disc.
    const double r = ringRadius(size_);
    cr->set_line_width(kStroke);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->arc(c, c, r, 0, 2 * M_PI);
    ui::setColour(cr, phase_ == SpeedTestPhase::complete ? Colour::white(1) : Colour::white(0.18));
    cr->stroke();
    if (isRunning(phase_)) {
      // Cairo's angles grow clockwise on screen, with 0 at three o'clock. A turn value of 0
      // therefore starts the arc at the top and 0.25 starts it at the right; the arc always spans
      // a quarter circle.
      const double start = -M_PI / 2 + 2 * M_PI * turn_.value();
      cr->arc(c, c, r, start, start + M_PI / 2);
      ui::setColour(cr, Colour::white(1));
      cr->stroke();
    }

    ui::setColour(cr, Colour::white(1));
    if (isRunning(phase_)) {
      ui::roundedRectPath(cr, ui::Rect{c - 20, c - 20, 40, 40}, 11);
      cr->fill();
    } else if (phase_ == SpeedTestPhase::complete) {
      cr->set_line_width(8);
      cr->set_line_join(Cairo::LINE_JOIN_ROUND);
      cr->move_to(c - 22, c + 2);
      cr->line_to(c - 6, c + 17);
      cr->line_to(c + 23, c - 15);
      cr->stroke();
    } else {
      // A play triangle pointing right, its corners rounded by a thick round join.
      const double h = 44, w = 38, x = c - w / 2 + 4;
      cr->set_line_width(8);
      cr->set_line_join(Cairo::LINE_JOIN_ROUND);
      // With a disc of 180, c is 90 and x is 75, so the corners are (75, 68), (113, 90) and (75,
      // 112). The shift of 4 to the right offsets the triangle's heavier left side.
      cr->move_to(x, c - h / 2);
      cr->line_to(x + w, c);
      cr->line_to(x, c + h / 2);
      cr->close_path();
      // Keeps the path after filling, because the stroke that rounds the corners uses it again.
      cr->fill_preserve();
      cr->stroke();
    }
    return true;
  }

 private:
  void sync() {
    if (isRunning(phase_)) {
      // Moving from one running phase to the next leaves the turn alone, so the arc does not jump
      // back to the top between latency, download and upload.
      if (!turn_.isAnimating()) turn_.repeat(false);
    } else {
      turn_.stop();
      // Returns to the start so that the next run begins with the arc at the top.
      turn_.setValue(0);
    }
  }
  double size_;
  SpeedTestPhase phase_;
  ui::AnimationController turn_;
};

SpeedTestButton::SpeedTestButton(SpeedTestPhase phase, Action onTap, double size)
    : PressableScale(std::move(onTap)), phase_(phase), disc_(Gtk::make_managed<Disc>(size, phase)) {
  set_halign(Gtk::ALIGN_CENTER);
  add(*disc_);
  show_all_children();
}

void SpeedTestButton::setPhase(SpeedTestPhase phase) {
  phase_ = phase;
  disc_->setPhase(phase);
}

bool SpeedTestButton::turning() const { return disc_->turning(); }

Gtk::Widget& SpeedTestButton::disc() { return *disc_; }

// ---- The results panel ----

namespace {
// Unicode's left-to-right isolate: its text reads left to right whatever the paragraph's
// direction, and leaves the paragraph's own direction (and so the label's alignment) alone.
constexpr std::string_view kLri = "\u2066";
// Closes the isolate opened by kLri. Both marks become part of the label's text, so code that
// compares or reads values has to allow for them.
constexpr std::string_view kPdi = "\u2069";
std::string leftToRight(const std::string& text) {
  return std::string(kLri) + text + std::string(kPdi);
}
}  // namespace

// Keeps a reference to the catalog, not a copy, and show() reads it again; the catalog must
// outlive any use of the panel.
SpeedTestStats::SpeedTestStats(const AppLocalizations& l10n)
    : GlassBox(ui::Glass{20, 20, Colour::white(0.10), Colour::white(0.24)}), l10n_(l10n) {
  grid_.set_margin_start(20);
  grid_.set_margin_end(20);
  grid_.set_margin_top(8);
  grid_.set_margin_bottom(8);
  grid_.set_column_spacing(12);
  int row = 0;
  // A default state is enough here, since labels, dividers and row count do not depend on the
  // state. Dividers take grid rows of their own: the first three rows use 0 to 2, a divider 3 and
  // download 4, so grid rows and indexes into values_ differ.
  for (const SpeedTestRow& r : speedTestRows(SpeedTestState{}, l10n_)) {
    if (r.dividerBefore) {
      auto* line =
          Gtk::make_managed<GlassBox>(ui::Glass{0, 0, Colour::white(0.14), {}}, std::nullopt, 1);
      grid_.attach(*line, 0, row++, 2, 1);
    }
    auto* label = makeLabel(r.label, TextStyle{15, 400, Colour::white(0.8), {}});
    label->set_halign(Gtk::ALIGN_START);
    label->set_margin_top(10);
    label->set_margin_bottom(10);
    auto* value = makeLabel(leftToRight(r.value), TextStyle{15, 600, Colour::white(1), {}});
    // The value sits at the reading end of its row, and the label at the start, in either
    // direction; only the value's own text always reads left to right.
    value->set_halign(Gtk::ALIGN_END);
    value->set_hexpand(true);
    value->set_ellipsize(Pango::ELLIPSIZE_END);
    grid_.attach(*label, 0, row);
    grid_.attach(*value, 1, row++);
    labels_.push_back(label);
    values_.push_back(value);
  }
  add(grid_);
  show_all_children();
}

void SpeedTestStats::show(const SpeedTestState& state) {
  const auto rows = speedTestRows(state, l10n_);
  for (std::size_t i = 0; i < rows.size() && i < values_.size(); ++i) {
    // Compares with the direction marks included, as the label stores them; comparing the bare
    // value would never match and would rewrite every label.
    const std::string shown = leftToRight(rows[i].value);
    if (values_[i]->get_text() != shown) values_[i]->set_text(shown);
  }
}

std::vector<std::string> SpeedTestStats::values() const {
  std::vector<std::string> out;
  for (const auto* v : values_) {
    const std::string shown = v->get_text();
    // The sizes count UTF-8 bytes, three for each mark. "24 ms" is stored as 11 bytes, and
    // substr(3, 5) recovers it.
    out.push_back(shown.substr(kLri.size(), shown.size() - kLri.size() - kPdi.size()));
  }
  return out;
}

// ---- The location pill ----

LocationPill::LocationPill(const std::string& label, const std::string& countryCode)
    : GlassBox(ui::Glass{18, 16, Colour::white(0.14), Colour::white(0.3)}, std::nullopt, 36),
      flag_(Gtk::make_managed<CountryFlagAvatar>("", 20)),
      globe_(Assets::icGlobe.svg(20, 20)),
      label_(Gtk::make_managed<InkCentredLabel>(label, TextStyle{14, 600, Colour::white(1), {}})) {
  set_halign(Gtk::ALIGN_CENTER);
  row_.set_margin_start(12);
  row_.set_margin_end(14);
  flag_->set_valign(Gtk::ALIGN_CENTER);
  globe_->set_valign(Gtk::ALIGN_CENTER);
  row_.pack_start(*flag_, Gtk::PACK_SHRINK);
  row_.pack_start(*globe_, Gtk::PACK_SHRINK);
  row_.pack_start(*label_, Gtk::PACK_SHRINK);
  add(row_);
  // Makes both the flag and the globe visible, so set() has to follow to hide one of them.
  show_all_children();
  set(label, countryCode);
}

void LocationPill::set(const std::string& label, const std::string& countryCode) {
  if (label_->get_text() != label) label_->set_text(label);
  const std::string code = trimmed(countryCode);
  // Only the length is checked, after trimming: " JP " shows the flag, while an empty code or
  // "JPN" shows the globe. The flag's previous code stays in place while it is hidden.
  const bool flag = code.size() == 2;
  if (flag) flag_->setCountryCode(code);
  flag_->set_visible(flag);
  globe_->set_visible(!flag);
}

bool LocationPill::showsFlag() const { return flag_->get_visible(); }

// ---- The tooltip ----

class SpeedTestTooltip::Bubble : public GlassBox {
 public:
  Bubble() : GlassBox(ui::Glass{14, 0, kColour, {}}, std::nullopt, kHeight) {}
};

SpeedTestTooltip::SpeedTestTooltip(const std::string& text) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_halign(Gtk::ALIGN_CENTER);
  auto* tail = Assets::icTooltipTail.svg(36, 13);
  tail->set_halign(Gtk::ALIGN_CENTER);
  // Packed before the bubble and without spacing, so the tail sits directly on the bubble's top
  // edge.
  pack_start(*tail, Gtk::PACK_SHRINK);
  auto* bubble = Gtk::make_managed<Bubble>();
  auto* label = makeLabel(text, TextStyle{15, 500, Colour::white(1), {}});
  label->set_margin_start(20);
  label->set_margin_end(20);
  bubble->add(*label);
  pack_start(*bubble, Gtk::PACK_SHRINK);
  show_all_children();
}

}  // namespace kelbo::app
