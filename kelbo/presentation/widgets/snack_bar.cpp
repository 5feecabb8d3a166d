/*
 * Lays a bar over the application's overlay, lifts the page's bottom margin to make room and
 * starts a timer that takes the bar away. One static record describes the bar on screen, and
 * showing starts by hiding, so there is at most one. The record is emptied either by hiding or
 * when the bar is unrealized, and deferred callbacks read it afresh instead of keeping pointers.
 */
#include "kelbo/presentation/widgets/snack_bar.h"

#include <glibmm/main.h>
#include <gtkmm/overlay.h>

#include <utility>

#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/clock.h"

namespace kelbo::app {

namespace {

constexpr int kMargin = 16;
constexpr int kPadding = 16;

class SnackBar : public GlassBox {
 public:
  explicit SnackBar(const std::string& message)
      : GlassBox(ui::Glass{12, 0, ui::Colour{0.16, 0.17, 0.2, 0.96}, ui::Colour::white(0.16)}),
        message_(message) {
    auto* label = makeLabel(message, TextStyle{15, 500, ui::Colour::white(1), 1.3});
    label->set_line_wrap(true);
    label->set_xalign(0);
    label->set_margin_start(kPadding);
    label->set_margin_end(kPadding);
    label->set_margin_top(kPadding - 2);
    label->set_margin_bottom(kPadding - 2);
    add(*label);
    set_halign(Gtk::ALIGN_FILL);
    set_valign(Gtk::ALIGN_END);
    set_margin_start(kMargin);
    set_margin_end(kMargin);
    show_all_children();
  }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The pointers own nothing; they are valid only until the bar is hidden or unrealized, when they
// are set back to null.
struct Shown {
  SnackBar* bar = nullptr;
  Gtk::Overlay* overlay = nullptr;
  // The overlay's page, raised above the bar, and the bottom margin it had before.
  Gtk::Widget* page = nullptr;
  int pageMargin = 0;
  sigc::connection gone;
  sigc::connection sized;
  toolkit::Timer timer;
};

Shown& shown() {
  static Shown s;
  return s;
}

}  // namespace

void hideCurrentSnackBar() {
  Shown& s = shown();
  s.timer.cancel();
  // Disconnected before the removal below, which unrealizes the bar and would otherwise run that
  // handler halfway through.
  s.gone.disconnect();
  s.sized.disconnect();
  SnackBar* bar = std::exchange(s.bar, nullptr);
  Gtk::Overlay* overlay = std::exchange(s.overlay, nullptr);
  if (Gtk::Widget* page = std::exchange(s.page, nullptr)) page->set_margin_bottom(s.pageMargin);
  if (bar && overlay) overlay->Gtk::Container::remove(*bar);
}

void showSnackBar(Gtk::Widget& context, const std::string& message) {
  // Must come before the page's margin is read: otherwise the margin raised for the old bar would
  // be saved as the original one.
  hideCurrentSnackBar();
  Gtk::Overlay* overlay = appOverlayFor(context);
  if (!overlay) return;
  auto* bar = Gtk::make_managed<SnackBar>(message);
  // A safe area of 34 at the bottom puts the bar 50 pixels up.
  bar->set_margin_bottom(static_cast<int>(safeAreaOf(context).bottom) + kMargin);
  overlay->add_overlay(*bar);
  overlay->set_overlay_pass_through(*bar, false);
  bar->show();
  Shown& s = shown();
  s.bar = bar;
  s.overlay = overlay;
  s.page = overlay->get_child();
  if (s.page) {
    s.pageMargin = s.page->get_margin_bottom();
    // The page ends where the bar begins, with the bar's own gap above it.
    s.sized = bar->signal_size_allocate().connect([](Gtk::Allocation& a) {
      const int height = a.get_height();
      // After this layout pass: a resize asked for in the middle of one would be lost.
      Glib::signal_idle().connect_once([height] {
        // The bar may have been hidden before this idle call runs, so the record is checked again.
        Shown& current = shown();
        if (!current.page || !current.bar) return;
        // With a page margin of 0, a bar 48 high and 50 pixels up gives 98. Setting it only when
        // it differs avoids another layout pass.
        const int margin = current.pageMargin + height + current.bar->get_margin_bottom();
        if (current.page->get_margin_bottom() != margin) current.page->set_margin_bottom(margin);
      });
    });
  }
  // The overlay may go first (the window closes): then there is nothing left to remove.
  s.gone = bar->signal_unrealize().connect([] {
    Shown& current = shown();
    current.bar = nullptr;
    current.overlay = nullptr;
    current.page = nullptr;
    current.sized.disconnect();
    current.timer.cancel();
  });
  // Showing another message cancels this timer first, so each bar gets its full time.
  s.timer = toolkit::Timer::oneShot(kSnackBarDuration, [] { hideCurrentSnackBar(); });
}

Gtk::Widget* currentSnackBar() { return shown().bar; }

std::string currentSnackBarMessage() {
  const Shown& s = shown();
  return s.bar ? s.bar->message() : std::string();
}

}  // namespace kelbo::app
