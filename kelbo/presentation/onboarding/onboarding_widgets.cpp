/*
 * Paints and lays out the onboarding widgets with GTK and Cairo. The pager keeps one number, its
 * position in pages: drags and animated turns both go through setPosition(), which places the
 * pages and then announces a new nearest page. The hero and the reviews list each run a looping
 * animation from the moment they are mapped, and apply its value as a vertical shift while
 * drawing, so nothing is laid out again. The pagination animates one value per pill and draws
 * width and opacity from it. The title is allocated at its natural size and scaled down in
 * drawing.
 */
#include "kelbo/presentation/onboarding/onboarding_widgets.h"

#include <gdkmm/window.h>

#include <algorithm>
#include <cmath>

#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/frosted.h"

namespace kelbo::app {

namespace {

using ui::Colour;

constexpr double kTau = 2 * G_PI;
constexpr Colour kGlowBlue = Colour::fromArgb(0xFF7FB2FF);
// Shared by the feature and review cards, so both kinds look alike.
constexpr ui::Glass kCardGlass{18, 14, Colour::white(0.10), Colour::white(0.18)};

// A circle of `side` with `icon` painted white in its middle.
class IconCircle : public Gtk::Widget {
 public:
  IconCircle(std::string icon, int side) : icon_(std::move(icon)), side_(side) {
    // on_draw() measures from the left edge by side_, not by the allocation. Centring keeps the
    // widget at its own width; stretched, the circle would sit to the left.
    set_has_window(false);
    set_halign(Gtk::ALIGN_CENTER);
  }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = side_;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = side_;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double r = side_ / 2.0;
    cr->arc(r, r, r, 0, kTau);
    ui::setColour(cr, Colour::white(0.16));
    cr->fill();
    // The icon takes half the circle: for a side of 48, r is 24 and the icon is a 24 px square at
    // (12, 12).
    const double icon = side_ / 2.0;
    SvgGenImage(icon_).paint(cr, ui::Rect{r - icon / 2, r - icon / 2, icon, icon}, BoxFit::contain,
                             Colour::white(1));
    return true;
  }

 private:
  std::string icon_;
  int side_;
};

// The short bar under a feature's label, with a soft glow.
class GlowBar : public Gtk::Widget {
 public:
  static constexpr int kWidth = 28, kHeight = 3, kGlow = 6;
  GlowBar() {
    set_has_window(false);
    set_halign(Gtk::ALIGN_CENTER);
  }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    // Room for the glow on both sides: 28 + 2 * 6 = 40 wide, and likewise 3 + 2 * 6 = 15 high. The
    // widest glow shape fills exactly this, so a wider one needs a larger kGlow.
    minimum = natural = kWidth + 2 * kGlow;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = kHeight + 2 * kGlow;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // The glow: a few widening, fading strokes of the bar's own shape.
    for (int i = kGlow; i > 0; i -= 2) {
      // With i = 6, 4, 2 the shapes are 40x15 at (0, 0), 36x11 at (2, 2) and 32x7 at (4, 4). They
      // are filled over one another, so the alpha builds up towards the bar: 0.12, then about
      // 0.23, then about 0.32.
      ui::roundedRectPath(
          cr, ui::Rect{kGlow - i / 1.0, kGlow - i / 1.0, kWidth + 2.0 * i, kHeight + 2.0 * i},
          (kHeight + 2.0 * i) / 2);
      ui::setColour(cr, kGlowBlue.withAlpha(0.12));
      cr->fill();
    }
    ui::roundedRectPath(cr, ui::Rect{kGlow, kGlow, kWidth, kHeight}, kHeight / 2.0);
    ui::setColour(cr, kGlowBlue);
    cr->fill();
    return true;
  }
};

// The reviewer's initial on a circle.
class Avatar : public Gtk::Widget {
 public:
  Avatar(std::string initial, int side) : initial_(std::move(initial)), side_(side) {
    set_has_window(false);
    set_valign(Gtk::ALIGN_CENTER);
  }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = side_;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = side_;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double r = side_ / 2.0;
    cr->arc(r, r, r, 0, kTau);
    ui::setColour(cr, Colour::white(0.2));
    cr->fill();
    // A reviewer without an initial gets the plain circle.
    if (initial_.empty()) return true;
    auto layout = create_pango_layout(initial_);
    Pango::FontDescription font("Noto Sans Bold");
    // An absolute size is in device units, so the letter stays 17 px whatever the font resolution
    // and keeps its proportion to the circle.
    font.set_absolute_size(17 * PANGO_SCALE);
    layout->set_font_description(font);
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    cr->move_to(r - w / 2.0, r - h / 2.0);
    ui::setColour(cr, Colour::white(1));
    layout->show_in_cairo_context(cr);
    return true;
  }

 private:
  std::string initial_;
  int side_;
};

}  // namespace

// ---- Pager ----

OnboardingPager::OnboardingPager() : turn_(*this, kTurnDuration) {
  // The pager has a window of its own, which on_realize() must create.
  set_has_window(true);
  set_hexpand(true);
  set_vexpand(true);
  turn_.onTick = [this] {
    // The curve is applied here, to the controller's value, so each turn can bring its own. The
    // tick reads turnFrom_, turnTo_ and turnCurve_, which animateToPage() sets before starting it.
    setPosition(ui::lerp(turnFrom_, turnTo_, ui::applyCurve(turnCurve_, turn_.value())));
  };
  drag_ = Gtk::GestureDrag::create(*this);
  drag_->set_button(GDK_BUTTON_PRIMARY);
  // The start point is not needed: updates carry the offset from it, and the end is judged by the
  // position reached.
  drag_->signal_drag_begin().connect([this](double, double) { beginDrag(); });
  drag_->signal_drag_update().connect([this](double dx, double) { updateDrag(dx); });
  drag_->signal_drag_end().connect([this](double, double) { endDrag(); });
}

OnboardingPager::~OnboardingPager() {
  // The tick and the gesture's handlers hold `this`, so both are ended before the members they use
  // are destroyed.
  turn_.stop();
  drag_.reset();
}

// add() ends in on_add(), which appends, so pages are numbered in the order of these calls.
void OnboardingPager::addPage(Gtk::Widget& page) { add(page); }

void OnboardingPager::animateToPage(int page, ui::Curve curve) {
  // Also guards the clamp below, which is undefined when its upper bound is -1.
  if (pages_.empty()) return;
  page = std::clamp(page, 0, pageCount() - 1);
  turn_.stop();
  // Nothing on screen to watch the turn: go there at once.
  if (!get_mapped()) {
    setPosition(page);
    return;
  }
  // Starting from the present position, fractional if a turn was interrupted, avoids a jump.
  turnFrom_ = position_;
  turnTo_ = page;
  turnCurve_ = curve;
  turn_.setValue(0);
  turn_.forward();
}

void OnboardingPager::beginDrag() {
  turn_.stop();
  dragging_ = true;
  // May be fractional when the drag catches a page in mid-turn.
  dragFrom_ = position_;
}

void OnboardingPager::updateDrag(double dx) {
  if (!dragging_) return;
  const double width = std::max(1, get_allocated_width());
  // Right-to-left layouts turn the other way.
  const double sign = get_direction() == Gtk::TEXT_DIR_RTL ? -1 : 1;
  // dx is the whole offset since the drag began, so it is added to dragFrom_, not to position_. In
  // a 400 px viewport, dx = -100 from page 0 gives 0.25; right to left, dx = 100 does. The clamp
  // stops the drag at the first and last page.
  setPosition(std::clamp(dragFrom_ - sign * dx / width, 0.0,
                         static_cast<double>(std::max(0, pageCount() - 1))));
}

void OnboardingPager::endDrag() {
  if (!dragging_) return;
  dragging_ = false;
  const double moved = position_ - dragFrom_;
  // A drag turns one page at most, counted from the page nearest to its start. From 0, releasing
  // at 0.25 goes to page 1 and at 0.15 back to 0. Caught at 1.6 and released at 1.9, the target is
  // 3, which animateToPage() clamps if 2 is the last page. A press without movement settles on the
  // nearest page.
  const int from = static_cast<int>(std::lround(dragFrom_));
  int target = from;
  if (moved > kTurnThreshold) target = from + 1;
  if (moved < -kTurnThreshold) target = from - 1;
  animateToPage(target, ui::Curve::easeOut);
}

void OnboardingPager::setPosition(double position) {
  position_ = position;
  layoutPages();
  const int nearest = static_cast<int>(std::lround(position_));
  if (nearest != reported_) {
    // Stored before the signal goes out, so a handler that asks for page() or starts another turn
    // sees the new page. The change falls at the midpoint: 0.49 is still page 0, 0.5 is page 1.
    reported_ = nearest;
    pageChanged_.emit(nearest);
  }
}

void OnboardingPager::layoutPages() {
  const int w = get_allocated_width();
  const int h = get_allocated_height();
  // Before its first real allocation a widget measures 1x1. Nothing is lost by leaving: position_
  // is kept and on_size_allocate() comes back here.
  if (w <= 1 || h <= 1) return;
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  for (int i = 0; i < pageCount(); ++i) {
    // At position 0.25 and width 400, page 0 is at -100 and page 1 at 300; right to left they are
    // at 100 and -300.
    double x = (i - position_) * w;
    if (rtl) x = -x;
    // Relative to the pager's own window, hence no allocation offset.
    Gtk::Allocation child(static_cast<int>(std::lround(x)), 0, w, h);
    pages_[i]->size_allocate(child);
  }
  queue_draw();
}

void OnboardingPager::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // A callback may remove the child it is given.
  const std::vector<Gtk::Widget*> pages = pages_;
  // GTK reaches the children through this function, to show, draw or destroy them, so a page must
  // be in pages_ to take part.
  for (Gtk::Widget* page : pages) callback(page->gobj(), data);
}

void OnboardingPager::on_add(Gtk::Widget* child) {
  pages_.push_back(child);
  child->set_parent(*this);
}

void OnboardingPager::on_remove(Gtk::Widget* child) {
  auto it = std::find(pages_.begin(), pages_.end(), child);
  if (it == pages_.end()) return;
  // Taken off the list first, since unparent() may release the last reference to the child.
  pages_.erase(it);
  child->unparent();
}

GType OnboardingPager::child_type_vfunc() const { return Gtk::Widget::get_type(); }

// The minimum stays 0 so that a wide page cannot force the window wider. The natural width is that
// of the widest page, not of the current one, so turning does not change the request.
void OnboardingPager::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  for (Gtk::Widget* page : pages_) {
    int m = 0, n = 0;
    page->get_preferred_width(m, n);
    natural = std::max(natural, n);
  }
}

void OnboardingPager::get_preferred_height_vfunc(int& minimum, int& natural) const {
  // It takes whatever height is free; pages lay themselves out in it.
  minimum = 0;
  natural = 0;
  for (Gtk::Widget* page : pages_) {
    int m = 0, n = 0;
    page->get_preferred_height(m, n);
    natural = std::max(natural, n);
  }
}

void OnboardingPager::on_size_allocate(Gtk::Allocation& allocation) {
  // Must come first, as layoutPages() reads the size back from the allocation. The position is
  // counted in pages, so a resize keeps the same page in view.
  set_allocation(allocation);
  if (window_) {
    window_->move_resize(allocation.get_x(), allocation.get_y(), allocation.get_width(),
                         allocation.get_height());
  }
  layoutPages();
}

void OnboardingPager::on_realize() {
  // The base method is not called: GTK's default realize is for widgets without a window of their
  // own.
  set_realized();
  const Gtk::Allocation a = get_allocation();
  GdkWindowAttr attributes{};
  attributes.x = a.get_x();
  attributes.y = a.get_y();
  attributes.width = a.get_width();
  attributes.height = a.get_height();
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.visual = gtk_widget_get_visual(GTK_WIDGET(gobj()));
  attributes.event_mask = static_cast<int>(get_events()) | GDK_EXPOSURE_MASK |
                          GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON_MOTION_MASK |
                          GDK_POINTER_MOTION_MASK | GDK_TOUCH_MASK;
  // Its own window clips the pages to the viewport and receives the drag.
  window_ =
      Gdk::Window::create(get_parent_window(), &attributes, GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL);
  set_window(window_);
  // Registering routes the window's events to this widget; without it the drag gesture would get
  // none.
  register_window(window_);
}

void OnboardingPager::on_unrealize() {
  // The default unrealize unregisters and destroys the window.
  window_.reset();
  // With window_ empty, on_size_allocate() skips moving the window until the pager is realized
  // again.
  Gtk::Container::on_unrealize();
}

// ---- Hero ----

OnboardingHero::OnboardingHero(std::string icon, std::optional<std::string> heroImage)
    : icon_(std::move(icon)), heroImage_(std::move(heroImage)), bob_(*this, kBobPeriod) {
  set_has_window(false);
  bob_.onTick = [this] { queue_draw(); };
}

double OnboardingHero::graphicsHeight(std::optional<double> available) {
  const double box = available.value_or(kSize);
  // A height of 234 gives the full 210, 150 gives 126, and 24 or less gives 0, which draws
  // nothing. With no height given, kSize stands in and the result is 186.
  return std::clamp(box - kInset, 0.0, kSize);
}

// Negative is up: -10 at t = 0.25, +10 at 0.75. Both 0 and 1 give 0, so the loop closes without a
// jump.
double OnboardingHero::bobOffset(double t) { return -kBob * std::sin(kTau * t); }

void OnboardingHero::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = 0;
  natural = static_cast<int>(kSize);
}

void OnboardingHero::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = 0;
  natural = static_cast<int>(kSize + kInset);
}

void OnboardingHero::on_map() {
  Gtk::Widget::on_map();
  // A second map while the animation runs must not restart it.
  if (!bob_.isAnimating()) bob_.repeat(false);
}

bool OnboardingHero::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  const double g = graphicsHeight(h);
  if (g <= 0) return true;
  // The inset leaves at least 12 px above and below the square, more than the 10 px bob, so the
  // moving icon is not cut off vertically.
  const ui::Rect box{(w - g) / 2, (h - g) / 2, g, g};
  // Drawn first, so it lies under the icon, and without the bob.
  if (heroImage_) SvgGenImage(*heroImage_).paint(cr, box);
  const double dy = bobOffset(bob_.value());
  SvgGenImage(icon_).paint(cr, ui::Rect{box.x, box.y + dy, box.width, box.height});
  return true;
}

// ---- Feature card ----

OnboardingFeatureCard::OnboardingFeatureCard(const OnboardingFeature& feature)
    : GlassBox(kCardGlass) {
  // The children are managed: the container they are packed into owns them, and label_ only points
  // at one.
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  column->set_margin_top(14);
  column->set_margin_bottom(10);
  column->set_margin_start(8);
  column->set_margin_end(8);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->pack_start(*Gtk::make_managed<IconCircle>(feature.icon, kIconCircle), Gtk::PACK_SHRINK);
  label_ = makeLabel(feature.label, TextStyle{13, 600, Colour::white(1), {}});
  label_->set_ellipsize(Pango::ELLIPSIZE_END);
  label_->set_single_line_mode(true);
  label_->set_max_width_chars(1);  // the card's width decides, not the text
  // Filling matters: the natural width is capped at a few characters by the call above, and a
  // label centred at that width would show little but the ellipsis.
  label_->set_halign(Gtk::ALIGN_FILL);
  label_->set_justify(Gtk::JUSTIFY_CENTER);
  column->pack_start(*label_, Gtk::PACK_SHRINK);
  column->pack_start(*Gtk::make_managed<GlowBar>(), Gtk::PACK_SHRINK);
  add(*column);
  show_all_children();
}

// ---- Pagination ----

OnboardingPagination::OnboardingPagination(int count, int current) : current_(current) {
  set_has_window(false);
  set_halign(Gtk::ALIGN_CENTER);
  for (int i = 0; i < count; ++i) {
    // Each pill begins at its final value, so the first drawing shows the current step without an
    // animation.
    pills_.push_back(std::make_unique<ui::ImplicitValue>(*this, kChange, ui::Curve::easeInOut,
                                                         i == current ? 1 : 0));
  }
}

void OnboardingPagination::setCurrent(int current) {
  if (current == current_) return;
  current_ = current;
  for (int i = 0; i < count(); ++i) pills_[i]->setTarget(i == current ? 1 : 0);
  // Starts the redraws; on_draw() then keeps them going until the pills have settled.
  queue_draw();
}

double OnboardingPagination::targetWidth(int i) const {
  return i == current_ ? kCurrentWidth : kOtherWidth;
}

double OnboardingPagination::targetOpacity(int i) const {
  return i == current_ ? 1.0 : kOtherOpacity;
}

void OnboardingPagination::get_preferred_width_vfunc(int& minimum, int& natural) const {
  const int n = count();
  // The sum once settled: three pills need 24 + 2 * (8 + 8) = 56. Without the check for 0, no
  // pills would ask for 8.
  minimum = natural = n == 0 ? 0 : static_cast<int>(kCurrentWidth + (n - 1) * (kOtherWidth + kGap));
}

void OnboardingPagination::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = static_cast<int>(kHeight);
}

bool OnboardingPagination::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double total = 0;
  for (int i = 0; i < count(); ++i) {
    // Measured from the animated widths, so the row stays centred even when quick changes overlap
    // and the widths do not add up to the requested total.
    total += ui::lerp(kOtherWidth, kCurrentWidth, pills_[i]->value()) + (i ? kGap : 0);
  }
  double x = (get_allocated_width() - total) / 2;
  // Steps follow the reading direction: the first step's pill sits at the reading start.
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  for (int k = 0; k < count(); ++k) {
    // k counts places from the left, i is the step: with three pills, right to left, the leftmost
    // place shows step 2.
    const int i = rtl ? count() - 1 - k : k;
    const double v = pills_[i]->value();
    const double w = ui::lerp(kOtherWidth, kCurrentWidth, v);
    ui::roundedRectPath(cr, ui::Rect{x, 0, w, kHeight}, kHeight / 2);
    ui::setColour(cr, Colour::white(ui::lerp(kOtherOpacity, 1.0, v)));
    cr->fill();
    x += w + kGap;
  }
  // Keep drawing while any pill is still on its way.
  for (const auto& pill : pills_) {
    if (pill->isAnimating()) {
      // One request redraws all the pills, so the first one still moving is enough.
      queue_draw();
      break;
    }
  }
  return true;
}

// ---- Review card ----

OnboardingReviewCard::OnboardingReviewCard(const OnboardingReview& review, bool dense)
    : GlassBox(kCardGlass), avatarText_(review.initial()), dense_(dense) {
  const int pad = dense ? 10 : 16;
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, dense ? 4 : 10);
  column->set_margin_top(pad);
  column->set_margin_bottom(pad);
  column->set_margin_start(pad);
  column->set_margin_end(pad);

  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  row->pack_start(*Gtk::make_managed<Avatar>(avatarText_, kAvatar), Gtk::PACK_SHRINK);
  name_ = makeLabel(review.name, TextStyle{15, 600, Colour::white(1), {}});
  name_->set_ellipsize(Pango::ELLIPSIZE_END);
  name_->set_single_line_mode(true);
  name_->set_xalign(0);
  // The name gets what the avatar and the stars leave. The stars take 5 * 16 + 4 * 4 = 96 px, so
  // in a narrow card it is the name that is shortened.
  row->pack_start(*name_, Gtk::PACK_EXPAND_WIDGET);
  auto* stars = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, kStarGap);
  stars->set_valign(Gtk::ALIGN_CENTER);
  // Always five, whatever the rating says.
  for (int i = 0; i < 5; ++i)
    stars->pack_start(*Assets::icStar.svg(kStar, kStar), Gtk::PACK_SHRINK);
  row->pack_start(*stars, Gtk::PACK_SHRINK);
  column->pack_start(*row, Gtk::PACK_SHRINK);

  text_ = makeLabel(review.text, TextStyle{14, 400, Colour::white(0.85), dense ? 1.25 : 1.45});
  text_->set_line_wrap(true);
  text_->set_xalign(0);
  text_->set_max_width_chars(1);  // wrap at the card's width
  column->pack_start(*text_, Gtk::PACK_SHRINK);
  add(*column);
  show_all_children();
}

// ---- Reviews list ----

class OnboardingReviewsList::Sway : public Gtk::Bin {
 public:
  // Shifts its child only when painting. The allocation stays put, so a sway costs a redraw and
  // does not lay out the list again.
  explicit Sway(Gtk::Widget* child) {
    set_has_window(false);
    add(*child);
  }
  void setOffset(double dy) {
    if (dy == offset_) return;
    offset_ = dy;
    queue_draw();
  }
  double offset() const { return offset_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // The context is shared with whatever is drawn next, so the shift must be undone.
    cr->save();
    cr->translate(0, offset_);
    const bool out = Gtk::Bin::on_draw(cr);
    cr->restore();
    return out;
  }

 private:
  double offset_ = 0;
};

OnboardingReviewsList::OnboardingReviewsList(const std::vector<OnboardingReview>& reviews,
                                             bool compact, bool dense)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, compact ? 4 : 8), sway_(*this, kSwayPeriod) {
  for (const OnboardingReview& review : reviews) {
    auto* sway = Gtk::make_managed<Sway>(Gtk::make_managed<OnboardingReviewCard>(review, dense));
    // The order here gives each card its index, and so its phase in swayOffset().
    sways_.push_back(sway);
    pack_start(*sway, Gtk::PACK_SHRINK);
  }
  sway_.onTick = [this] {
    for (int i = 0; i < static_cast<int>(sways_.size()); ++i) {
      sways_[i]->setOffset(swayOffset(i, sway_.value()));
    }
  };
  show_all_children();
}

double OnboardingReviewsList::swayOffset(int i, double t) {
  // At t = 0 card 0 is at 0, card 1 at about 2.46 and card 2 at about 0.92. A whole cycle brings
  // each back to where it began, so the loop has no seam.
  return kSway * std::sin(kTau * (t + kPhaseStep * i));
}

std::vector<OnboardingReviewCard*> OnboardingReviewsList::cards() const {
  std::vector<OnboardingReviewCard*> out;
  out.reserve(sways_.size());
  // The cast holds because the constructor puts a review card in each Sway.
  for (Sway* sway : sways_) out.push_back(dynamic_cast<OnboardingReviewCard*>(sway->get_child()));
  return out;
}

void OnboardingReviewsList::on_map() {
  Gtk::Box::on_map();
  if (!sway_.isAnimating()) sway_.repeat(false);
}

// ---- One-line title ----

FitText::FitText(const std::string& text, const TextStyle& style) : label_(makeLabel(text, style)) {
  set_has_window(false);
  // Named for tools that read the widget tree: the label is drawn where this box puts it, not
  // where it is allocated.
  set_name("FitText");
  label_->set_single_line_mode(true);
  // An ellipsized label would accept less width and cut the text; the full natural width is what
  // drawnScale() compares with.
  label_->set_ellipsize(Pango::ELLIPSIZE_NONE);
  add(*label_);
  show_all_children();
}

double FitText::drawnScale() const {
  int m = 0, n = 0;
  label_->get_preferred_width(m, n);
  const int w = get_allocated_width();
  // Text is shrunk but not enlarged: a 300 px line in 240 px gives 0.8, in 400 px it gives 1. An
  // empty line also gives 1, which avoids dividing by 0.
  if (n <= 0 || w >= n) return 1.0;
  return std::max(0.0, static_cast<double>(w) / n);
}

void FitText::get_preferred_width_vfunc(int& minimum, int& natural) const {
  int m = 0;
  label_->get_preferred_width(m, natural);
  // It shrinks instead of asking for room.
  minimum = 0;
}

void FitText::get_preferred_height_vfunc(int& minimum, int& natural) const {
  // The height of the unscaled line, so the title's row stays as high when the text shrinks.
  label_->get_preferred_height(minimum, natural);
}

void FitText::get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const {
  // The width is ignored: a narrower box makes the text smaller, not taller.
  label_->get_preferred_height(minimum, natural);
}

void FitText::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  int m = 0, n = 0, hm = 0, hn = 0;
  label_->get_preferred_width(m, n);
  label_->get_preferred_height(hm, hn);
  // The label keeps its natural size; drawing scales it into ours.
  Gtk::Allocation child(allocation.get_x(), allocation.get_y(), n, hn);
  label_->size_allocate(child);
}

bool FitText::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double s = drawnScale();
  int m = 0, n = 0;
  label_->get_preferred_width(m, n);
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  cr->save();
  // Moved before scaling, so the offsets are in plain pixels. A 300 px line in a 240x30 box has s
  // = 0.8 and moves by (0, 3); in 400 px it has s = 1 and moves by (50, 0).
  cr->translate((w - n * s) / 2, h * (1 - s) / 2);
  cr->scale(s, s);
  // Drawn here instead of by the base method, which would paint the label at full size.
  propagate_draw(*label_, cr);
  cr->restore();
  return true;
}

}  // namespace kelbo::app
