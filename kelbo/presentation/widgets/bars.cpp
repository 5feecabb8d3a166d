/*
 * Frames pages with bars that react to scrolling and content that keeps clear of the top safe
 * area. A shared ScrollController links the parts: TabScrollView attaches it to its scroller's
 * vertical adjustment, the bar redraws on its change signal, and the offset at draw time decides
 * blur, fill and border. The bar is an overlay above the scrolled surface, so the page is already
 * painted when the bar blurs it. StableInsets works separately, merging insets at layout time and
 * handing them to its subtree.
 */
#include "kelbo/presentation/widgets/bars.h"

#include <gtkmm/window.h>

#include <cmath>

#include "kelbo/presentation/widgets/images.h"

namespace kelbo::app {

// ---- FrostedBar ----

FrostedBar::FrostedBar(std::shared_ptr<ScrollController> controller, Gtk::Widget* child)
    : controller_(std::move(controller)) {
  set_has_window(false);
  // The callback captures this and the shared controller may outlive the bar, so the connection is
  // kept for the destructor to cut.
  if (controller_) {
    changed_ = controller_->signalChanged().connect([this] { queue_draw(); });
  }
  if (child) {
    add(*child);
    child->show();
  }
}

FrostedBar::~FrostedBar() { changed_.disconnect(); }

ui::FrostParams FrostedBar::params() const {
  return ui::frostedBarParams(controller_ ? controller_->offset() : std::nullopt);
}

double FrostedBar::topInset() const { return safeAreaOf(*this).top; }

// Rounds a fractional inset up, so 23.5 adds 24 to both sizes. The height-for-width variant and
// on_size_allocate must round alike, or the child gets a different height from the one it asked
// for.
void FrostedBar::get_preferred_height_vfunc(int& minimum, int& natural) const {
  Gtk::Bin::get_preferred_height_vfunc(minimum, natural);
  const int inset = static_cast<int>(std::ceil(topInset()));
  minimum += inset;
  natural += inset;
}

void FrostedBar::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  Gtk::Bin::get_preferred_height_for_width_vfunc(width, minimum, natural);
  const int inset = static_cast<int>(std::ceil(topInset()));
  minimum += inset;
  natural += inset;
}

void FrostedBar::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  if (Gtk::Widget* child = get_child(); child && child->get_visible()) {
    const int inset = static_cast<int>(std::ceil(topInset()));
    // The bar has no window of its own, so the child's position starts from the allocation's x and
    // y. The bound of 1 keeps the height positive when the bar is shorter than its inset.
    Gtk::Allocation a(allocation.get_x(), allocation.get_y() + inset, allocation.get_width(),
                      std::max(1, allocation.get_height() - inset));
    child->size_allocate(a);
  }
}

bool FrostedBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const ui::FrostParams p = params();
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  if (p.sigma > 0 || p.fillAlpha > 0) {
    cr->save();
    cr->rectangle(0, 0, w, h);
    cr->clip();
    // The order matters: the blur works on what is already painted below, the white fill tints it,
    // and the one-pixel line covers the bottom edge. The child is drawn last, by the base class,
    // so it stays sharp.
    ui::paintBackdropBlur(cr, ui::Rect{0, 0, w, h}, 0, p.sigma, &backdrop_);
    cr->rectangle(0, 0, w, h);
    ui::setColour(cr, ui::Colour::white(p.fillAlpha));
    cr->fill();
    cr->rectangle(0, h - 1, w, 1);
    ui::setColour(cr, ui::Colour::white(p.borderAlpha));
    cr->fill();
    cr->restore();
  }
  return Gtk::Bin::on_draw(cr);
}

// ---- BlurHeader ----

namespace {
Gtk::Widget* headerContent(const std::optional<std::string>& title, PressableScale* back,
                           Gtk::Widget* bottom, std::optional<double> bottomHeight) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* row = Gtk::make_managed<Gtk::Overlay>();
  row->set_size_request(-1, BlurHeader::kRowHeight);
  // The empty box is the overlay's main child, so the title floats above it and is centred on the
  // whole row, not on what the button leaves free.
  auto* filler = Gtk::make_managed<Gtk::Box>();
  row->add(*filler);
  if (title) {
    auto* label = makeLabel(*title, TextStyle{20, 700, ui::Colour::white(1), std::nullopt});
    label->set_halign(Gtk::ALIGN_CENTER);
    label->set_valign(Gtk::ALIGN_CENTER);
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    // 56 is the back button's margin of 16 plus its side of 40; using it at both ends keeps the
    // title centred.
    label->set_margin_start(56);
    label->set_margin_end(56);
    row->add_overlay(*label);
  }
  back->set_halign(Gtk::ALIGN_START);
  back->set_valign(Gtk::ALIGN_CENTER);
  back->set_margin_start(16);
  row->add_overlay(*back);
  column->pack_start(*row, Gtk::PACK_SHRINK);
  if (bottom) {
    auto* holder = Gtk::make_managed<Gtk::Box>();
    // A height of 47.5 becomes 48. The request is a minimum, so without a given height the bottom
    // part still gets what it needs.
    holder->set_size_request(-1, static_cast<int>(std::lround(bottomHeight.value_or(0))));
    holder->pack_start(*bottom, Gtk::PACK_EXPAND_WIDGET);
    column->pack_start(*holder, Gtk::PACK_SHRINK);
  }
  column->show_all();
  return column;
}

PressableScale* makeBackButton(Action onBack) {
  auto* press = Gtk::make_managed<PressableScale>(std::move(onBack), PressableScale::kPressedScale,
                                                  std::nullopt, 12);
  auto* circle =
      Gtk::make_managed<GlassBox>(ui::Glass{BlurHeader::kBackButtonSide / 2.0, 6,
                                            ui::Colour::white(0.12), ui::Colour::white(0.24)},
                                  BlurHeader::kBackButtonSide, BlurHeader::kBackButtonSide);
  auto* flip = Gtk::make_managed<DirectionalFlip>(
      Assets::icBack.svg(24, 24, BoxFit::contain, ui::Colour::white(1)));
  circle->add(*flip);
  press->add(*circle);
  press->show_all();
  return press;
}
}  // namespace

BlurHeader::BlurHeader(std::optional<std::string> title, Action onBack,
                       std::shared_ptr<ScrollController> controller, Gtk::Widget* bottom,
                       std::optional<double> bottomHeight)
    : FrostedBar(std::move(controller), nullptr), back_(makeBackButton(std::move(onBack))) {
  // The base was given no child because the content needs back_, which is initialised after the
  // base.
  Gtk::Widget* content = headerContent(title, back_, bottom, bottomHeight);
  add(*content);
}

double BlurHeader::heightFor(const Gtk::Widget& context, std::optional<double> bottomHeight) {
  return ui::blurHeaderHeight(safeAreaOf(context).top, bottomHeight);
}

// ---- TabScrollView ----

ScrollSurface::ScrollSurface(Gtk::Widget& content) : content_(content) { put(content_, 0, 0); }

void ScrollSurface::get_preferred_width_vfunc(int& minimum, int& natural) const {
  content_.get_preferred_width(minimum, natural);
}

void ScrollSurface::on_size_allocate(Gtk::Allocation& allocation) {
  // The content spans the width and at least the visible height; the layout scrolls the rest.
  int minW = 0, natW = 0;
  content_.get_preferred_width(minW, natW);
  const int width = std::max(allocation.get_width(), minW);
  int minH = 0, natH = 0;
  content_.get_preferred_height_for_width(width, minH, natH);
  // Content 400 high in a visible 600 is stretched to 600 and does not scroll; content 900 high
  // keeps 900 and leaves 300 to scroll.
  const int height = std::max(allocation.get_height(), natH);
  // The base gives the content its own preferred size, so it must run before the allocation below,
  // which replaces that size.
  Gtk::Layout::on_size_allocate(allocation);
  Gtk::Allocation child(0, 0, width, height);
  content_.size_allocate(child);
  guint w = 0, h = 0;
  get_size(w, h);
  if (static_cast<int>(w) != width || static_cast<int>(h) != height) set_size(width, height);
}

// Members initialise in declaration order: ownsController_ tests the argument before it is moved
// from, and bar_ comes last, when controller_ is set.
TabScrollView::TabScrollView(Gtk::Widget* header, Gtk::Widget* body,
                             std::shared_ptr<ScrollController> controller)
    : ownsController_(!controller),
      controller_(controller ? std::move(controller) : std::make_shared<ScrollController>()),
      bar_(Gtk::make_managed<FrostedBar>(controller_, header)) {
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  if (body) {
    body->set_vexpand(true);
    column_.pack_start(*body, Gtk::PACK_EXPAND_WIDGET);
  }
  scroller_.add(surface_);
  add(scroller_);
  bar_->set_valign(Gtk::ALIGN_START);
  add_overlay(*bar_);
  controller_->attach(scroller_.get_vadjustment());
  show_all_children();
}

// Runs while scroller_ still exists. A given controller is just detached, because others may still
// hold it.
TabScrollView::~TabScrollView() {
  if (ownsController_) {
    controller_->dispose();
  } else {
    controller_->detach();
  }
}

void TabScrollView::on_size_allocate(Gtk::Allocation& allocation) {
  const int top = static_cast<int>(std::ceil(safeAreaOf(*this).top + ui::kTabScrollHeaderHeight));
  // Set before the base lays out, so this pass uses it; the comparison keeps a settled layout from
  // asking for another.
  if (column_.get_margin_top() != top) column_.set_margin_top(top);
  Gtk::Overlay::on_size_allocate(allocation);
}

// ---- FeatureTopBar ----

std::optional<ScreenRect> screenRectOf(Gtk::Widget& widget) {
  if (!widget.get_realized() || !widget.get_mapped()) return std::nullopt;
  const Gtk::Allocation a = widget.get_allocation();
  if (a.get_width() <= 1 && a.get_height() <= 1) return std::nullopt;
  Gtk::Widget* top = widget.get_toplevel();
  if (!top || !top->get_window()) return std::nullopt;
  int x = 0, y = 0;
  if (!widget.translate_coordinates(*top, 0, 0, x, y)) return std::nullopt;
  int ox = 0, oy = 0;
  // A widget at 20, 10 in a window whose origin is 100, 50 yields 120, 60.
  top->get_window()->get_origin(ox, oy);
  return ScreenRect{ox + x, oy + y, a.get_width(), a.get_height()};
}

FeatureTopBar::FeatureTopBar(const std::string& title,
                             std::function<void(std::optional<ScreenRect>)> onShare,
                             Action onSettings)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12),
      share_(Gtk::make_managed<GlassIconButton>(Assets::icShare, nullptr)),
      settings_(Gtk::make_managed<GlassIconButton>(Assets::icSettings, std::move(onSettings))) {
  if (onShare) {
    // Attached after construction because it needs share_. The rectangle is measured at tap time,
    // so it follows moves and resizes, and the callback must accept none.
    share_->setOnTap([this, onShare = std::move(onShare)] { onShare(screenRectOf(*share_)); });
  }
  auto* label = makeLabel(title, TextStyle{20, 700, ui::Colour::white(1), std::nullopt});
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_hexpand(true);
  label->set_halign(Gtk::ALIGN_CENTER);
  set_margin_start(16);
  set_margin_end(16);
  pack_start(*share_, Gtk::PACK_SHRINK);
  pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*settings_, Gtk::PACK_SHRINK);
  show_all_children();
}

// ---- StableInsets ----

StableInsets::StableInsets(Gtk::Widget* child) {
  set_has_window(false);
  provideInsets(*this, grown_);
  if (child) {
    add(*child);
    child->show();
  }
}

// Reads at the parent because this widget provides grown_ itself. Once a top inset of 24 has been
// seen, a later 0 leaves it at 24. Without a parent, default insets are merged.
bool StableInsets::refresh() {
  Gtk::Widget* parent = get_parent();
  const ScreenInsets current = parent ? insetsOf(*parent) : ScreenInsets{};
  const ScreenInsets grown{ui::growInsets(grown_.padding, current.padding),
                           ui::growInsets(grown_.viewInsets, current.viewInsets)};
  if (grown == grown_) return false;
  grown_ = grown;
  provideInsets(*this, grown_);
  return true;
}

void StableInsets::on_size_allocate(Gtk::Allocation& allocation) {
  // Each layout is a build: take in the surroundings' insets, and lay the subtree out again
  // when they grew.
  if (refresh()) {
    // Descendants may have measured with the old insets, and GTK would reuse those cached sizes
    // without this.
    if (Gtk::Widget* child = get_child()) child->queue_resize();
  }
  Gtk::Bin::on_size_allocate(allocation);
}

}  // namespace kelbo::app
