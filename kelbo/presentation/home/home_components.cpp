/*
 * Builds the parts of the home page: the round connect button, the status pill, the category
 * chips, the create-account banner, the tab bar and the top bar. They are built once and then
 * updated in place through their setters, while taps go out through the callbacks given to the
 * constructors. A tap on a chip or a tab does not change the selection by itself; the look changes
 * when the owner answers with setSelected. The banner also follows the account repository, and the
 * button's arc and the chips' scrolling run on animation controllers.
 */
#include "kelbo/presentation/home/home_components.h"

#include <gtkmm/layout.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/widgets/colour_dot.h"
#include "kelbo/presentation/widgets/frosted.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

namespace {

using ui::Colour;

// One test for both directions, so that the spinning, the arc and the icon's tint agree on when a
// change is under way.
bool inProgress(VpnConnectionState s) {
  return s == VpnConnectionState::connecting || s == VpnConnectionState::disconnecting;
}

}  // namespace

// ---- Connect button ----

class ConnectButton::Face : public Gtk::Widget {
 public:
  // Ends with syncSpin, so a button created while connecting turns from the start and needs no
  // later status change.
  Face(VpnConnectionState status, double diameter)
      : status_(status), diameter_(diameter), spin_(*this, kTurn) {
    set_has_window(false);
    set_halign(Gtk::ALIGN_CENTER);
    set_valign(Gtk::ALIGN_CENTER);
    // A tick only asks for a redraw; paintArc reads the angle from the controller when it draws.
    spin_.onTick = [this] { queue_draw(); };
    syncSpin();
  }

  void setStatus(VpnConnectionState status) {
    if (status == status_) return;
    status_ = status;
    syncSpin();
    queue_draw();
  }
  void setDiameter(double diameter) {
    if (diameter == diameter_) return;
    diameter_ = diameter;
    // The diameter is also the size the widget asks for, so a redraw alone would leave the old
    // allocation.
    queue_resize();
  }
  bool spinning() const { return spin_.isAnimating(); }
  Colour ringColour() const {
    return status_ == VpnConnectionState::connected ? HomeColours::green : Colour::white(0.16);
  }
  Colour iconColour() const {
    if (status_ == VpnConnectionState::connected) return HomeColours::green;
    return inProgress(status_) ? Colour::white(0.85) : Colour::white(0.6);
  }
  // Counts how often the dots were really drawn, which shows whether the cached ring is being
  // reused.
  int ringPaints() const { return ringPaints_; }
  // Holds the arc at a fixed fraction of a turn for good: nothing clears frozen_, so later status
  // changes no longer start or stop the animation. The arc is still drawn only while a change is
  // in progress. A turn of 0.25 makes it run from three o'clock to six o'clock.
  void freezeArc(double turn) {
    frozen_ = true;
    spin_.stop();
    spin_.setValue(turn);
    queue_draw();
  }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    // Minimum and natural are equal, so the layout cannot squeeze the circle; a diameter of 199.5
    // asks for 200.
    minimum = natural = static_cast<int>(std::ceil(diameter_));
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = static_cast<int>(std::ceil(diameter_));
  }

  // Paints from back to front: the dots, the glass disc, the glow, the icon and the arc. The parts
  // scale with the diameter: 220 gives a disc of 200, which leaves a rim of 10 for the ring, and
  // an icon of 92.
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double d = diameter_;
    const double c = d / 2;
    paintRing(cr);

    const double disc = d * 10 / 11;
    ui::paintGlass(cr, ui::Rect{c - disc / 2, c - disc / 2, disc, disc},
                   ui::Glass{disc / 2, 16, Colour::white(0.24), Colour::white(0.4)}, &glass_);

    const double icon = d * 23 / 55;
    const ui::Rect iconBox{c - icon / 2, c - icon / 2, icon, icon};
    // Has to come before the icon, so that the blurred copy lies under the sharp one.
    if (status_ == VpnConnectionState::connected) paintGlow(cr, iconBox);
    Assets::icPower.paint(cr, iconBox, BoxFit::contain, iconColour());

    // Uses the same radius as the dots in paintRing, so the arc runs along the ring.
    if (inProgress(status_)) paintArc(cr, c, c - 2);
    return true;
  }

 private:
  // Starts the animation only when it is idle, so going from connecting straight to disconnecting
  // keeps the arc turning without a jump.
  void syncSpin() {
    if (frozen_) return;
    if (inProgress(status_)) {
      if (!spin_.isAnimating()) spin_.repeat(false);
    } else {
      spin_.stop();
    }
  }

  // The dots are drawn once per colour and size and then only copied.
  void paintRing(const Cairo::RefPtr<Cairo::Context>& cr) {
    const Colour colour = ringColour();
    const int side = static_cast<int>(std::ceil(diameter_));
    // In device pixels, so that the dots stay sharp on a HiDPI screen.
    const int scale = std::max(1, static_cast<int>(std::lround(ui::deviceScale(cr))));
    // The colour, the rounded size and the screen scale are the cache's key. Whatever else comes
    // to change the look of the dots has to be added here, or the old picture stays.
    if (!ring_ || !(ringColourDrawn_ == colour) || ringSide_ != side || ringScale_ != scale) {
      ring_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side * scale, side * scale);
      // Lets the drawing below keep to logical units while the surface holds real pixels: a side
      // of 220 at scale 2 is 440 pixels wide.
      cairo_surface_set_device_scale(ring_->cobj(), scale, scale);
      auto rc = Cairo::Context::create(ring_);
      const double c = diameter_ / 2;
      const double r = c - 2;
      ui::setColour(rc, colour);
      for (int i = 0; i < kDots; ++i) {
        // The quarter turn taken off puts the first dot at the top instead of at three o'clock.
        const double a = 2 * G_PI * i / kDots - G_PI / 2;
        rc->arc(c + r * std::cos(a), c + r * std::sin(a), kDotRadius, 0, 2 * G_PI);
        rc->fill();
      }
      ringColourDrawn_ = colour;
      ringSide_ = side;
      ringScale_ = scale;
      ++ringPaints_;
    }
    cr->set_source(ring_, 0, 0);
    cr->paint();
  }

  // Draws the power icon in green on its own surface, blurs it once and keeps the result until the
  // size changes. The colour is fixed, so the side is the whole key.
  void paintGlow(const Cairo::RefPtr<Cairo::Context>& cr, const ui::Rect& box) {
    constexpr double kGlowBlur = 10;
    // Leaves 20 on each side for the blur to fade out in; an icon of 92 gets a surface of 132.
    const int pad = static_cast<int>(kGlowBlur * 2);
    const int side = static_cast<int>(std::ceil(box.width)) + 2 * pad;
    if (!glow_ || glowSide_ != side) {
      glow_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
      auto gc = Cairo::Context::create(glow_);
      Assets::icPower.paint(gc, ui::Rect{double(pad), double(pad), box.width, box.height},
                            BoxFit::contain, HomeColours::green);
      // Cairo needs the flush before, and mark_dirty after, code that changes a surface's pixels
      // directly.
      glow_->flush();
      ui::blurImage(glow_, kGlowBlur / 2);
      glow_->mark_dirty();
      glowSide_ = side;
    }
    // Moves the surface back by its padding, so that the blurred icon falls exactly on the sharp
    // one.
    cr->set_source(glow_, box.x - pad, box.y - pad);
    cr->paint();
  }

  // A quarter of the ring from the top, brightening towards its leading end, turned by the
  // animation.
  void paintArc(const Cairo::RefPtr<Cairo::Context>& cr, double c, double r) {
    constexpr int kSteps = 32;
    constexpr double kStroke = 3;
    // One run of the controller is a full turn: 0 starts the arc at the top, 0.5 at the bottom.
    const double start = -G_PI / 2 + spin_.value() * 2 * G_PI;
    const double sweep = G_PI / 2;
    cr->save();
    cr->set_line_width(kStroke);
    // Flat ends make the translucent pieces meet without overlapping; round ones would show as
    // brighter spots at each joint.
    cr->set_line_cap(Cairo::LINE_CAP_BUTT);
    // Splits the quarter into 32 pieces of about 2.8 degrees, with the opacity rising from 1/32 to
    // 1.
    for (int i = 0; i < kSteps; ++i) {
      const double a0 = start + sweep * i / kSteps;
      const double a1 = start + sweep * (i + 1) / kSteps;
      ui::setColour(cr, Colour::white((i + 1.0) / kSteps));
      cr->arc(c, c, r, a0, a1);
      cr->stroke();
    }
    // The round caps.
    const double end = start + sweep;
    ui::setColour(cr, Colour::white(1));
    // A disc as wide as the stroke rounds the leading end, which is fully opaque and so hides the
    // overlap.
    cr->arc(c + r * std::cos(end), c + r * std::sin(end), kStroke / 2, 0, 2 * G_PI);
    cr->fill();
    cr->restore();
  }

  VpnConnectionState status_;
  double diameter_;
  ui::AnimationController spin_;
  // Once true, syncSpin leaves the animation alone.
  bool frozen_ = false;
  ui::GlassCache glass_;
  // The finished ring, with the colour, side and scale it was drawn for in the fields that follow.
  Cairo::RefPtr<Cairo::ImageSurface> ring_;
  Colour ringColourDrawn_;
  int ringSide_ = 0;
  int ringScale_ = 1;
  int ringPaints_ = 0;
  Cairo::RefPtr<Cairo::ImageSurface> glow_;
  int glowSide_ = 0;
};

ConnectButton::ConnectButton(VpnConnectionState status, Action onTap, double diameter)
    : PressableScale(std::move(onTap), kPressedScale, std::nullopt, diameter / 2),
      status_(status),
      diameter_(diameter),
      face_(Gtk::make_managed<Face>(status, diameter)) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  add(*face_);
  show_all_children();
}

void ConnectButton::setStatus(VpnConnectionState status) {
  status_ = status;
  face_->setStatus(status);
}

// Goes on to the face, whose new size request makes the button follow.
void ConnectButton::setDiameter(double diameter) {
  diameter_ = diameter;
  face_->setDiameter(diameter);
}

bool ConnectButton::spinning() const { return face_->spinning(); }
ui::Colour ConnectButton::ringColour() const { return face_->ringColour(); }
ui::Colour ConnectButton::iconColour() const { return face_->iconColour(); }
int ConnectButton::ringPaints() const { return face_->ringPaints(); }
void ConnectButton::freezeArc(double turn) { face_->freezeArc(turn); }

void ConnectButton::simulateTap() {
  simulatePress();
  simulateRelease(true);
}

// ---- Status pill ----

class StatusPill::Dot : public ColourDot {
 public:
  // The red is only a start value; the pill's constructor sets the real colour through setState.
  Dot() : ColourDot(kDotSize, HomeColours::red) {}
};

StatusPill::StatusPill(const AppLocalizations& l10n, VpnConnectionState status, bool networkLost)
    : GlassBox(ui::Glass{kHeight / 2.0, 16, Colour::white(0.16), Colour::white(0.4)}, std::nullopt,
               kHeight),
      l10n_(l10n) {
  set_halign(Gtk::ALIGN_CENTER);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->set_margin_start(20);
  row->set_margin_end(20);
  dot_ = Gtk::make_managed<Dot>();
  label_ =
      Gtk::make_managed<InkCentredLabel>("", TextStyle{15, 600, Colour::white(1), std::nullopt});
  label_->set_ellipsize(Pango::ELLIPSIZE_END);
  label_->set_lines(1);
  row->pack_start(*dot_, Gtk::PACK_SHRINK);
  row->pack_start(*label_, Gtk::PACK_SHRINK);
  add(*row);
  show_all_children();
  // Last, because it writes to the dot and the label made above.
  setState(status, networkLost);
}

// Derives the text and the dot's colour together, so they cannot disagree. A lost network counts
// only while connected, where it replaces the text and turns the dot yellow; in the other states
// it is ignored. Error and disconnected keep the red set at the start.
void StatusPill::setState(VpnConnectionState status, bool networkLost) {
  std::string text;
  Colour dot = HomeColours::red;
  switch (status) {
    case VpnConnectionState::connected:
      text = networkLost ? l10n_.alertNoInternetTitle() : l10n_.homeStatusConnected();
      dot = networkLost ? HomeColours::yellow : HomeColours::green;
      break;
    case VpnConnectionState::connecting:
      text = l10n_.homeStatusConnecting();
      dot = HomeColours::yellow;
      break;
    case VpnConnectionState::disconnecting:
      text = l10n_.homeStatusDisconnecting();
      dot = HomeColours::yellow;
      break;
    case VpnConnectionState::error:
      text = l10n_.homeStatusError();
      break;
    case VpnConnectionState::disconnected:
      text = l10n_.homeStatusDisconnected();
      break;
  }
  label_->set_text(text);
  dot_->setColour(dot);
}

ui::Colour StatusPill::dotColour() const { return dot_->colour(); }

// ---- Category chips ----

namespace {

struct ChipLook {
  const SvgGenImage* icon;
  const std::string* label;
};

// The label points into the strings of `l10n`, so the result must not outlive it. Business leaves
// the switch and shares the final return, which gives every path a value.
ChipLook chipLook(const AppLocalizations& l10n, VpnCategory category) {
  switch (category) {
    case VpnCategory::basic:
      return {&Assets::icCatBasic, &l10n.homeCategoryBasic()};
    case VpnCategory::aiPick:
      return {&Assets::icCatAi, &l10n.homeCategoryAiPick()};
    case VpnCategory::streaming:
      return {&Assets::icCatStreaming, &l10n.homeCategoryStreaming()};
    case VpnCategory::gaming:
      return {&Assets::icCatGaming, &l10n.homeCategoryGaming()};
    case VpnCategory::business:
      break;
  }
  return {&Assets::icCatBusiness, &l10n.homeCategoryBusiness()};
}

ui::Glass chipGlass(bool selected) {
  return selected
             ? ui::Glass{CategoryChips::kChipHeight / 2.0, 0, Colour::white(0.24), Colour::white(1)}
             : ui::Glass{CategoryChips::kChipHeight / 2.0, 0, Colour::white(0.16),
                         Colour::white(0.4)};
}

// The row's scrolled surface. A layout rather than a viewport, so the chips draw straight
// onto the page; the row keeps its natural width and scrolls sideways.
class ChipsSurface : public Gtk::Layout {
 public:
  explicit ChipsSurface(Gtk::Widget& row) : row_(row) { put(row_, 0, 0); }

 protected:
  // The minimum is 0, so a narrow window can make the row smaller than its chips and let it
  // scroll, instead of being forced wider.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = 0;
    int m = 0;
    row_.get_preferred_width(m, natural);
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    row_.get_preferred_height(minimum, natural);
  }
  // Gives the row its natural width whatever the allocation is, and at least the full height. With
  // chips 700 wide in a space of 400 the row still gets 700, and the rest is reached by scrolling.
  void on_size_allocate(Gtk::Allocation& allocation) override {
    int minW = 0, natW = 0, minH = 0, natH = 0;
    row_.get_preferred_width(minW, natW);
    row_.get_preferred_height(minH, natH);
    Gtk::Layout::on_size_allocate(allocation);
    Gtk::Allocation child(0, 0, natW, std::max(natH, allocation.get_height()));
    row_.size_allocate(child);
    guint w = 0, h = 0;
    get_size(w, h);
    // The layout's size is the range that can be scrolled. It is set only when it differs, since
    // setting it can cause another layout pass.
    if (static_cast<int>(w) != natW || static_cast<int>(h) != child.get_height()) {
      set_size(natW, child.get_height());
    }
  }

 private:
  Gtk::Widget& row_;
};

}  // namespace

class CategoryChips::Chip : public PressableScale {
 public:
  Chip(const AppLocalizations& l10n, VpnCategory category, bool selected, Action onTap)
      : PressableScale(std::move(onTap), kPressedScale, std::nullopt, kChipHeight / 2.0),
        selected_(selected),
        surface_(Gtk::make_managed<GlassBox>(chipGlass(selected), std::nullopt, kChipHeight)) {
    const ChipLook look = chipLook(l10n, category);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    row->set_margin_start(16);
    row->set_margin_end(16);
    row->pack_start(*look.icon->svg(20, 20, BoxFit::contain, Colour::white(1)), Gtk::PACK_SHRINK);
    label_ = Gtk::make_managed<InkCentredLabel>(*look.label,
                                                TextStyle{14, 600, Colour::white(1), std::nullopt});
    row->pack_start(*label_, Gtk::PACK_SHRINK);
    surface_->add(*row);
    add(*surface_);
    show_all_children();
  }
  // An unchanged chip returns early, so the loop in CategoryChips::setSelected restyles just the
  // chips whose state differs.
  void setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    surface_->setGlass(chipGlass(selected));
  }
  bool selected() const { return selected_; }

 private:
  bool selected_;
  GlassBox* surface_;
  Gtk::Label* label_ = nullptr;
};

CategoryChips::CategoryChips(const AppLocalizations& l10n, VpnCategory selected,
                             std::function<void(VpnCategory)> onSelect)
    : selected_(selected), onSelect_(std::move(onSelect)), scroll_(*this, kCentreScroll) {
  // The external policy lets the row scroll sideways without a scrollbar of its own.
  set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
  set_shadow_type(Gtk::SHADOW_NONE);
  // Without a vertical scrollbar the row has to take its height from the chips.
  set_propagate_natural_height(true);
  row_.set_margin_start(16);
  row_.set_margin_end(16);
  for (VpnCategory c : kOrder) {
    auto* chip = Gtk::make_managed<Chip>(l10n, c, c == selected, [this, c] { tapped(c); });
    // The order matters: setSelected pairs keys_ with kOrder by position, while chip() and
    // chipSelected() use the category's numeric value as the index. kOrder therefore has to list
    // the categories in the order of the enum.
    keys_.push_back(chip);
    row_.pack_start(*chip, Gtk::PACK_SHRINK);
  }
  add(*Gtk::make_managed<ChipsSurface>(row_));
  // Turns the controller's progress into an eased position between the two offsets that
  // scrollToCentre stored.
  scroll_.onTick = [this] {
    const double t = ui::applyCurve(ui::Curve::easeOut, scroll_.value());
    get_hadjustment()->set_value(ui::lerp(scrollFrom_, scrollTo_, t));
  };
  show_all_children();
}

// The tick handler holds `this`, so the animation must not run on into destruction.
CategoryChips::~CategoryChips() { scroll_.stop(); }

// Changes only the look; the row scrolls on a tap or when it is first placed.
void CategoryChips::setSelected(VpnCategory selected) {
  selected_ = selected;
  for (std::size_t i = 0; i < keys_.size(); ++i) keys_[i]->setSelected(kOrder[i] == selected);
}

PressableScale& CategoryChips::chip(VpnCategory category) {
  return *keys_[static_cast<std::size_t>(category)];
}

bool CategoryChips::chipSelected(VpnCategory category) const {
  return keys_[static_cast<std::size_t>(category)]->selected();
}

double CategoryChips::scrollOffset() { return get_hadjustment()->get_value(); }

// The offset that puts the chip's middle in the middle of the visible part, kept within the scroll
// range. For a chip at 500 of width 100 and a visible width of 400 that is 550 - 200 = 350; if the
// content is 700 wide, the limit of 300 applies.
double CategoryChips::centredOffset(VpnCategory category) {
  Gtk::Widget& c = chip(category);
  const auto adj = get_hadjustment();
  const double visible = adj->get_page_size();
  const double middle = c.get_allocation().get_x() + c.get_allocated_width() / 2.0;
  const double most = std::max(0.0, adj->get_upper() - visible);
  return std::clamp(middle - visible / 2, 0.0, most);
}

void CategoryChips::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::ScrolledWindow::on_size_allocate(allocation);
  // After the base class, because the chip positions and the scroll range it needs come from that
  // layout. Later allocations leave the user's scroll position alone.
  if (!placed_) placeStart();
}

// The row starts at the other edge after a change of direction, so the placing is done again at
// the next allocation, which the resize asks for.
void CategoryChips::on_direction_changed(Gtk::TextDirection previous) {
  Gtk::ScrolledWindow::on_direction_changed(previous);
  placed_ = false;
  queue_resize();
}

void CategoryChips::placeStart() {
  const auto adj = get_hadjustment();
  const double visible = adj->get_page_size();
  // Nothing is laid out yet; placed_ stays false, so the next allocation tries again.
  if (visible <= 0 || adj->get_upper() <= 0) return;
  placed_ = true;
  // A scroll still running would overwrite the offset set below.
  scroll_.stop();
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  // From right to left the row starts at its far end: content of 700 in a visible width of 400
  // starts at 300.
  double offset = rtl ? std::max(0.0, adj->get_upper() - visible) : 0.0;
  const Gtk::Allocation c = chip(selected_).get_allocation();
  // The start edge is kept as long as the selected chip is fully visible there; a chip cut at
  // either side is centred instead.
  if (c.get_x() < offset || c.get_x() + c.get_width() > offset + visible) {
    offset = centredOffset(selected_);
  }
  scrollTo_ = offset;
  adj->set_value(offset);
}

// Reports each tap, also one on the chip already selected, and then centres the chip.
void CategoryChips::tapped(VpnCategory category) {
  if (onSelect_) onSelect_(category);
  scrollToCentre(category);
}

// Starts from where the row stands now, so a tap during a running scroll goes on without a jump.
// Both ends are stored before the controller is reset, because its ticks read them.
void CategoryChips::scrollToCentre(VpnCategory category) {
  scrollFrom_ = scrollOffset();
  scrollTo_ = centredOffset(category);
  scroll_.setValue(0);
  scroll_.forward();
}

// ---- Create-account banner ----

namespace {

// The red-to-pink warning tile.
class WarningTile : public Gtk::Widget {
 public:
  static constexpr int kSide = 44;
  WarningTile() {
    set_has_window(false);
    set_valign(Gtk::ALIGN_CENTER);
  }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = kSide;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = kSide;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    auto gradient = Cairo::LinearGradient::create(0, 0, kSide, kSide);
    gradient->add_color_stop_rgba(0, 1.0, 0.30, 0.30, 1);
    gradient->add_color_stop_rgba(1, 1.0, 0.45, 0.72, 1);
    ui::roundedRectPath(cr, ui::Rect{0, 0, kSide, kSide}, 12);
    cr->set_source(gradient);
    cr->fill();
    // The icon of 24 with 10 on each side fills the tile's 44, which centres it.
    Assets::icDangerCircle.paint(cr, ui::Rect{10, 10, 24, 24}, BoxFit::contain, Colour::white(1));
    return true;
  }
};

}  // namespace

// Shows itself only to users without an account. The visibility is kept as two separate
// conditions, the account's state and the owner's permission, so either can change without losing
// the other.
CreateAccountBanner::CreateAccountBanner(const AppLocalizations& l10n,
                                         std::shared_ptr<AuthRepository> auth, Action onTap)
    : PressableScale(std::move(onTap), kPressedScale, std::nullopt, 16), auth_(std::move(auth)) {
  auto* card =
      Gtk::make_managed<GlassBox>(ui::Glass{16, 20, Colour::white(0.12), Colour::white(0.24)});
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->set_margin_start(12);
  row->set_margin_end(12);
  row->set_margin_top(12);
  row->set_margin_bottom(12);
  row->pack_start(*Gtk::make_managed<WarningTile>(), Gtk::PACK_SHRINK);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->set_valign(Gtk::ALIGN_CENTER);
  auto* title = makeLabel(l10n.homeCreateAccountTitle(), TextStyle{15, 700, Colour::white(1), {}});
  title->set_halign(Gtk::ALIGN_START);
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  auto* subtitle =
      makeLabel(l10n.homeCreateAccountSubtitle(), TextStyle{13, 400, Colour::white(0.7), {}});
  subtitle->set_halign(Gtk::ALIGN_START);
  subtitle->set_line_wrap(true);
  subtitle->set_xalign(0);
  texts->pack_start(*title, Gtk::PACK_SHRINK);
  texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  auto* arrow = Gtk::make_managed<DirectionalFlip>(
      Assets::icArrowRight.svg(20, 20, BoxFit::contain, Colour::white(1)));
  arrow->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*arrow, Gtk::PACK_SHRINK);
  card->add(*row);
  add(*card);
  show_all_children();
  // Keeps a show_all on a parent from revealing a banner that is meant to be hidden. The children
  // were shown just before, so they appear together with it.
  set_no_show_all(true);

  // Takes the present value before listening, so the first layout is already right. Without a
  // repository the user counts as registered and the banner stays hidden.
  follow(auth_ ? auth_->isRegistered() : true);
  if (auth_) {
    registered_ = auth_->observeRegistered().listen([this](const bool& r) { follow(r); });
  }
}

// The listener holds `this` and must not be called after the banner is gone.
CreateAccountBanner::~CreateAccountBanner() { registered_.cancel(); }

void CreateAccountBanner::follow(bool registered) {
  showing_ = !registered;
  set_visible(showing_ && allowed_);
}

// Works together with follow(): a permission given while the user is registered shows nothing yet,
// but takes effect once the account state changes.
void CreateAccountBanner::setAllowed(bool allowed) {
  allowed_ = allowed;
  set_visible(showing_ && allowed_);
}

// ---- Tab bar ----

class HomeTabBar::Tab : public PressableScale {
 public:
  Tab(const SvgGenImage& icon, const std::string& label, bool selected, Action onTap)
      : PressableScale(std::move(onTap), kPressedScale, std::nullopt, kTabHeight / 2.0),
        pill_(Gtk::make_managed<GlassBox>(pillGlass(selected), std::nullopt, kTabHeight)) {
    set_valign(Gtk::ALIGN_START);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    column->set_valign(Gtk::ALIGN_CENTER);
    column->set_margin_start(6);
    column->set_margin_end(6);
    auto* image = icon.svg(28, 28, BoxFit::contain, Colour::white(1));
    image->set_halign(Gtk::ALIGN_CENTER);
    column->pack_start(*image, Gtk::PACK_SHRINK);
    label_ = makeLabel(label, TextStyle{12, 600, Colour::white(1), std::nullopt});
    label_->set_ellipsize(Pango::ELLIPSIZE_END);
    column->pack_start(*label_, Gtk::PACK_SHRINK);
    pill_->add(*column);
    pill_->set_margin_start(4);
    pill_->set_margin_end(4);
    add(*pill_);
    show_all_children();
    // Needed although the glass was already chosen in the initialiser, because the opacity is set
    // only here.
    setSelected(selected);
  }
  // The opacity applies to the whole pill, so the icon and the label fade to 0.6 together with it.
  void setSelected(bool selected) {
    selected_ = selected;
    pill_->setGlass(pillGlass(selected));
    pill_->set_opacity(selected ? 1.0 : 0.6);
  }
  std::string label() const { return label_->get_text(); }
  double opacity() const { return pill_->get_opacity(); }

 private:
  // An unselected tab has the same shape with both colours fully transparent, so only the colours
  // change on selection.
  static ui::Glass pillGlass(bool selected) {
    return selected ? ui::Glass{kTabHeight / 2.0, 0, Colour::white(0.16), Colour::white(0.4)}
                    : ui::Glass{kTabHeight / 2.0, 0, Colour::white(0), Colour::white(0)};
  }
  bool selected_ = false;
  GlassBox* pill_;
  Gtk::Label* label_ = nullptr;
};

HomeTabBar::HomeTabBar(const AppLocalizations& l10n, int selected,
                       std::function<void(int)> onSelect)
    : selected_(selected), onSelect_(std::move(onSelect)) {
  // Without a visible window of its own the bar draws onto the page beneath; with its input below
  // the children, the tabs get their presses first.
  set_visible_window(false);
  set_above_child(false);
  row_.set_homogeneous(true);
  row_.set_valign(Gtk::ALIGN_START);
  row_.set_margin_start(8);
  row_.set_margin_end(8);
  // Centres the tabs in the bar's own height; the bottom inset is added below and does not move
  // them.
  row_.set_margin_top((kBarHeight - kTabHeight) / 2);
  // The position in this list is the index that onSelect, setSelected and the tab accessors use.
  // The list has to hold kTabs entries, since a missing one would leave a null icon for the loop
  // to dereference.
  const std::array<std::pair<const SvgGenImage*, std::string>, kTabs> looks{{
      {&Assets::icTabVpn, "VPN"},
      {&Assets::icTabKillswitch, l10n.homeTabKillSwitch()},
      {&Assets::icTabMultihop, l10n.homeTabMultiHop()},
      {&Assets::icTabTools, l10n.homeTabTools()},
  }};
  for (int i = 0; i < kTabs; ++i) {
    // Only reports the index; the highlight moves when the owner calls setSelected.
    auto* tab = Gtk::make_managed<Tab>(*looks[i].first, looks[i].second, i == selected, [this, i] {
      if (onSelect_) onSelect_(i);
    });
    tabs_.push_back(tab);
    row_.pack_start(*tab, Gtk::PACK_EXPAND_WIDGET);
  }
  add(row_);
  show_all_children();
}

// An index that matches no tab leaves all of them unselected.
void HomeTabBar::setSelected(int index) {
  selected_ = index;
  for (int i = 0; i < kTabs; ++i) tabs_[i]->setSelected(i == index);
}

// An index outside the list throws std::out_of_range, here and in the two accessors below.
PressableScale& HomeTabBar::tab(int index) { return *tabs_.at(index); }
std::string HomeTabBar::tabLabel(int index) const { return tabs_.at(index)->label(); }
double HomeTabBar::tabOpacity(int index) const { return tabs_.at(index)->opacity(); }

// Rounds the screen's safe area up, so 33.2 becomes 34, and falls back to the minimum where there
// is none.
int HomeTabBar::bottomInset() const {
  const double inset = safeAreaOf(*this).bottom;
  return inset > 0 ? static_cast<int>(std::ceil(inset)) : kMinBottomInset;
}

// Adds the inset to the bar, so the glass reaches the screen's edge while the tabs, aligned to the
// top, stay above it.
void HomeTabBar::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = kBarHeight + bottomInset();
}

// Gives the same answer for any width; the base class would measure the tabs alone and leave out
// the inset.
void HomeTabBar::get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const {
  get_preferred_height_vfunc(minimum, natural);
}

// Paints the glass, then the one-unit line along the top edge, and leaves the tabs to the base
// class, so they end up on top.
bool HomeTabBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width(), h = get_allocated_height();
  ui::paintGlass(cr, ui::Rect{0, 0, w, h}, ui::Glass{0, 24, Colour::white(0.16), Colour::white(0)},
                 &cache_);
  ui::setColour(cr, Colour::white(0.4));
  cr->rectangle(0, 0, w, 1);
  cr->fill();
  return Gtk::EventBox::on_draw(cr);
}

// ---- Top bar ----

HomeTopBar::HomeTopBar(const std::string& title, std::optional<std::string> countryCode,
                       std::function<void(std::optional<ScreenRect>)> onShare, Action onServers,
                       Action onSettings)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12),
      share_(Gtk::make_managed<GlassIconButton>(Assets::icShare, nullptr)),
      settings_(Gtk::make_managed<GlassIconButton>(Assets::icSettings, std::move(onSettings))) {
  // Set after construction because the handler needs the button itself: it passes on the place of
  // share_ on the screen at the time of the tap. Without a callback the button keeps its null
  // action.
  if (onShare) {
    share_->setOnTap([this, onShare = std::move(onShare)] { onShare(screenRectOf(*share_)); });
  }
  pill_ = Gtk::make_managed<PressableScale>(std::move(onServers), PressableScale::kPressedScale,
                                            std::nullopt, 22);
  pill_->set_halign(Gtk::ALIGN_CENTER);
  pill_->set_valign(Gtk::ALIGN_CENTER);
  auto* surface = Gtk::make_managed<GlassBox>(
      ui::Glass{22, 16, Colour::white(0.16), Colour::white(0.4)}, std::nullopt, 44);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->set_margin_start(12);
  row->set_margin_end(12);
  // Holds the flag or the globe, which setServer creates when first needed.
  leading_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  leading_->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*leading_, Gtk::PACK_SHRINK);
  title_ =
      Gtk::make_managed<InkCentredLabel>(title, TextStyle{15, 600, Colour::white(1), std::nullopt});
  title_->set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(*title_, Gtk::PACK_SHRINK);
  auto* arrow = Gtk::make_managed<DirectionalFlip>(
      Assets::icArrowRight.svg(16, 16, BoxFit::contain, Colour::white(1)));
  arrow->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*arrow, Gtk::PACK_SHRINK);
  surface->add(*row);
  pill_->add(*surface);

  set_margin_start(16);
  set_margin_end(16);
  pack_start(*share_, Gtk::PACK_SHRINK);
  pack_start(*pill_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*settings_, Gtk::PACK_SHRINK);
  show_all_children();
  // Comes after show_all_children, so the icon it adds is shown by setServer itself.
  setServer(title, std::move(countryCode));
}

// Shows the flag when a country is given and the globe otherwise. Both are made at first use and
// then hidden rather than removed, so switching between servers reuses them; the one coming in is
// shown and the other, if it exists, hidden.
void HomeTopBar::setServer(const std::string& title, std::optional<std::string> countryCode) {
  title_->set_text(title);
  if (countryCode) {
    if (!flag_) {
      flag_ = Gtk::make_managed<CountryFlagAvatar>(*countryCode, 20);
      leading_->pack_start(*flag_, Gtk::PACK_SHRINK);
    } else {
      // Changes the existing flag in place, so going from one country to another adds no second
      // widget.
      flag_->setCountryCode(*countryCode);
    }
    flag_->show();
    if (globe_) globe_->hide();
  } else {
    if (!globe_) {
      globe_ = Assets::icGlobe.svg(20, 20, BoxFit::contain, Colour::white(1));
      leading_->pack_start(*globe_, Gtk::PACK_SHRINK);
    }
    globe_->show();
    if (flag_) flag_->hide();
  }
}

}  // namespace kelbo::app
