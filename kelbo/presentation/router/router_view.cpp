#include "kelbo/presentation/router/router_view.h"

#include <algorithm>

#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

RouterView::RouterView(std::shared_ptr<toolkit::Router> router, PageWrapper wrap)
    : router_(std::move(router)), wrap_(std::move(wrap)) {
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  set_hhomogeneous(true);
  set_vhomogeneous(true);
  listener_ = router_->addListener([this] { schedule(); });
  sync();
}

RouterView::~RouterView() { router_->removeListener(listener_); }

void RouterView::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  toolkit::post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    scheduled_ = false;
    sync();
  });
}

RouterView::Page RouterView::makePage(const toolkit::RouterPage& page) {
  Gtk::Widget* screen = buildScreen(ScreenContext{router_, page.state});
  screen->show();
  Gtk::Widget* wrapped = wrap_ ? wrap_(screen) : screen;
  if (!wrapped) wrapped = screen;
  wrapped->show();
  add(*wrapped);
  return Page{page.key, screen, wrapped};
}

void RouterView::sync() {
  const auto& stack = router_->stack();
  // Keep the longest common bottom of the stack; everything above it is rebuilt.
  std::size_t keep = 0;
  while (keep < pages_.size() && keep < stack.size() && pages_[keep].key == stack[keep].key) {
    ++keep;
  }
  const bool changed = keep != pages_.size() || keep != stack.size();
  std::vector<Page> leaving(pages_.begin() + static_cast<std::ptrdiff_t>(keep), pages_.end());
  pages_.resize(keep);
  for (std::size_t i = keep; i < stack.size(); ++i) pages_.push_back(makePage(stack[i]));
  if (!pages_.empty()) set_visible_child(*pages_.back().wrapped);
  // Removed after the new top is shown, so the stack never flashes an older page.
  for (auto& page : leaving) discard(page);
  if (changed && onNavigated_) onNavigated_();
}

void RouterView::rebuildAll() {
  sync();
  const auto& stack = router_->stack();
  std::vector<Page> leaving;
  for (std::size_t i = 0; i < pages_.size() && i < stack.size(); ++i) {
    // A page that refreshes its own texts keeps its state (and its holder) instead.
    if (dynamic_cast<LocalizedWidget*>(pages_[i].screen)) continue;
    leaving.push_back(pages_[i]);
    pages_[i] = makePage(stack[i]);
  }
  if (!pages_.empty()) set_visible_child(*pages_.back().wrapped);
  for (auto& page : leaving) discard(page);
}

void RouterView::discard(Page& page) {
  // Taking a page out of the stack only drops the stack's hold on it; a page that lived on
  // would keep its state holder listening and could still navigate. Destroying it ends the
  // page and everything in it (builders hand over managed widgets, which go with it).
  remove(*page.wrapped);
  gtk_widget_destroy(GTK_WIDGET(page.wrapped->gobj()));
}

Gtk::Widget* RouterView::currentScreen() const {
  return pages_.empty() ? nullptr : pages_.back().screen;
}

}  // namespace kelbo::app
