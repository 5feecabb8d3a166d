#include "kelbo/presentation/widgets/snack_bar.h"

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

struct Shown {
  SnackBar* bar = nullptr;
  Gtk::Overlay* overlay = nullptr;
  sigc::connection gone;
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
  s.gone.disconnect();
  SnackBar* bar = std::exchange(s.bar, nullptr);
  Gtk::Overlay* overlay = std::exchange(s.overlay, nullptr);
  if (bar && overlay) overlay->Gtk::Container::remove(*bar);
}

void showSnackBar(Gtk::Widget& context, const std::string& message) {
  hideCurrentSnackBar();
  Gtk::Overlay* overlay = appOverlayFor(context);
  if (!overlay) return;
  auto* bar = Gtk::make_managed<SnackBar>(message);
  bar->set_margin_bottom(static_cast<int>(safeAreaOf(context).bottom) + kMargin);
  overlay->add_overlay(*bar);
  overlay->set_overlay_pass_through(*bar, false);
  bar->show();
  Shown& s = shown();
  s.bar = bar;
  s.overlay = overlay;
  // The overlay may go first (the window closes): then there is nothing left to remove.
  s.gone = bar->signal_unrealize().connect([] {
    Shown& current = shown();
    current.bar = nullptr;
    current.overlay = nullptr;
    current.timer.cancel();
  });
  s.timer = toolkit::Timer::oneShot(kSnackBarDuration, [] { hideCurrentSnackBar(); });
}

std::string currentSnackBarMessage() {
  const Shown& s = shown();
  return s.bar ? s.bar->message() : std::string();
}

}  // namespace kelbo::app
