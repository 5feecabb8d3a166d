/*
 * Stacks a page in three layers: the animated background with the map, the scroller with the body
 * column, and the header on top. The header and the scroller share one scroll controller, and the
 * column's top margin keeps the body clear of the header.
 */
#include "kelbo/presentation/geoip/tool_page.h"

#include <cmath>

namespace kelbo::app {

WorldMapLayer::WorldMapLayer() {
  set_has_window(false);
  set_can_focus(false);
  set_sensitive(false);
}

// Scales each axis by itself: a 786 x 852 screen gives x -282, y 106 and size 1352 x 398.
ui::Rect WorldMapLayer::mapBox(double width, double height) {
  const double sx = width / kDesignWidth;
  const double sy = height / kDesignHeight;
  return ui::Rect{kMapX * sx, kMapY * sy, kMapWidth * sx, kMapHeight * sy};
}

bool WorldMapLayer::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto a = get_allocation();
  Assets::worldMap.paint(cr, mapBox(a.get_width(), a.get_height()), BoxFit::fill);
  return true;
}

ToolPage::ToolPage(const std::string& title, Action onBack, Gtk::Widget* body, int topGap)
    : topGap_(topGap),
      background_(Gtk::make_managed<AnimatedGradientBackground>(
          Assets::onboardingBg4, Gtk::make_managed<WorldMapLayer>())),
      header_(Gtk::make_managed<BlurHeader>(title, std::move(onBack), scroll_)) {
  add(*background_);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  setBody(body);
  scroller_.add(surface_);
  add_overlay(scroller_);
  header_->set_valign(Gtk::ALIGN_START);
  add_overlay(*header_);
  scroll_->attach(scroller_.get_vadjustment());
  show_all_children();
}

void ToolPage::setBody(Gtk::Widget* body) {
  if (!body) return;
  body->set_vexpand(true);
  column_.pack_start(*body, Gtk::PACK_EXPAND_WIDGET);
  body->show();
}

// Ends the controller while the scroller it is attached to still exists.
ToolPage::~ToolPage() { scroll_->dispose(); }

void ToolPage::on_size_allocate(Gtk::Allocation& allocation) {
  const int top = static_cast<int>(std::ceil(BlurHeader::heightFor(*this))) + topGap_;
  // Set only on a change, since a new margin asks for another layout pass. A header of 95.2 with a
  // gap of 16 gives 112.
  if (column_.get_margin_top() != top) column_.set_margin_top(top);
  Gtk::Overlay::on_size_allocate(allocation);
}

}  // namespace kelbo::app
