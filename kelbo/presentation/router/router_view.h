// Shows the router's page stack: one widget per page, the top one visible. Pages below the top
// keep their widgets (and so their state) until they leave the stack. The view follows the
// router on the loop turn after each change, never inside the code that navigated (a button's
// own handler may navigate away from its page).
#pragma once

#include <gtkmm/stack.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

class RouterView : public Gtk::Stack {
 public:
  // Wraps each page's widget (insets, overlays); answers the widget to put in the stack.
  using PageWrapper = std::function<Gtk::Widget*(Gtk::Widget* page)>;

  explicit RouterView(std::shared_ptr<toolkit::Router> router, PageWrapper wrap = {});
  ~RouterView() override;

  // After a change of the display language: builds every page again, except those that
  // refresh their own texts in place (LocalizedWidget), which keep their state.
  void rebuildAll();
  // Brings the widgets in line with the router's stack now.
  void sync();

  // The screen on top, without its wrapping; null before the first sync.
  Gtk::Widget* currentScreen() const;
  std::size_t pageCount() const { return pages_.size(); }
  // Runs after every change of the shown stack.
  void setOnNavigated(std::function<void()> callback) { onNavigated_ = std::move(callback); }

 private:
  struct Page {
    std::uint64_t key;
    Gtk::Widget* screen;   // the page as its builder made it
    Gtk::Widget* wrapped;  // what sits in the stack
  };
  void discard(Page& page);
  Page makePage(const toolkit::RouterPage& page);
  void schedule();

  std::shared_ptr<toolkit::Router> router_;
  PageWrapper wrap_;
  std::vector<Page> pages_;
  toolkit::ChangeNotifier::ListenerId listener_ = 0;
  std::function<void()> onNavigated_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool scheduled_ = false;
};

}  // namespace kelbo::app
