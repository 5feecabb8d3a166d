#include "kelbo/presentation/widgets/app_alert.h"

#include <atkmm/object.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <memory>

#include "kelbo/core/localization/app_strings.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/presentation/widgets/modal_layer.h"

namespace kelbo::app {

namespace {

constexpr auto kEnterDuration = std::chrono::milliseconds(150);
constexpr ui::Colour kScrim{0.02, 0.03, 0.05, 0.8};
constexpr ui::Colour kNearBlack{0.04, 0.05, 0.08, 1};
constexpr int kSideMargin = 16;
constexpr int kCardPadding = 24;
constexpr double kEnterScale = 0.9;
// Button labels shrink to this size, then wrap, before they would be cut.
constexpr double kSmallestButtonText = 12;

Gtk::Overlay* g_alertOverlay = nullptr;

Gtk::Overlay* overlayFor(Gtk::Widget& context) {
  if (g_alertOverlay) return g_alertOverlay;
  Gtk::Overlay* found = nullptr;
  for (Gtk::Widget* w = &context; w; w = w->get_parent()) {
    if (auto* o = dynamic_cast<Gtk::Overlay*>(w)) found = o;
  }
  return found;
}

class AlertRouteView;

// One shown alert: its ticket in the registry, its completer and its view.
class AlertSession : public AlertRoute, public std::enable_shared_from_this<AlertSession> {
 public:
  AlertSession(AlertRegistry::Ticket ticket, Gtk::Overlay& overlay)
      : ticket_(ticket), overlay_(&overlay) {}

  bool isActive() const override { return view_ != nullptr && !ended_; }
  bool hasNavigator() const override { return overlay_ != nullptr; }
  bool isTopmost() const override;
  void pop() override { end(true); }
  void removeFromStack() override { end(false); }

  // Ends the route: the record is cleared and the caller's future completes at once; the view
  // leaves with its animation (or at once when removed from below).
  void end(bool animate);
  void attach(AlertRouteView* view) { view_ = view; }
  void viewGone() { view_ = nullptr; }
  toolkit::Future<bool> future() const { return completer_.future(); }
  Gtk::Overlay* overlay() const { return overlay_; }
  AlertRouteView* view() const { return view_; }

 private:
  AlertRegistry::Ticket ticket_;
  Gtk::Overlay* overlay_;
  AlertRouteView* view_ = nullptr;
  bool ended_ = false;
  toolkit::Completer<bool> completer_;
};

// The route on the overlay: the scrim with the card in its middle, and their transitions.
class AlertRouteView : public Gtk::EventBox {
 public:
  AlertRouteView(std::shared_ptr<AlertSession> session, const std::string& title,
                 bool barrierDismissible)
      : session_(std::move(session)),
        barrierDismissible_(barrierDismissible),
        transition_(*this, kEnterDuration) {
    set_visible_window(false);
    set_above_child(false);
    set_hexpand(true);
    set_vexpand(true);
    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
    get_accessible()->set_name(title);
    transition_.onTick = [this] { queue_draw(); };
    transition_.onCompleted = [this] {
      if (leaving_) removeNow();
    };
  }
  ~AlertRouteView() override {
    // Taken down by whoever owns the overlay: the route has ended all the same.
    session_->viewGone();
    session_->end(false);
  }

  void setCard(AppAlert* card) {
    card_ = card;
    card->set_halign(Gtk::ALIGN_CENTER);
    card->set_valign(Gtk::ALIGN_CENTER);
    card->set_margin_start(kSideMargin);
    card->set_margin_end(kSideMargin);
    add(*card);
  }
  AppAlert* card() const { return card_; }

  void enter() { transition_.forward(); }
  void leave(bool animate) {
    if (leaving_) return;
    leaving_ = true;
    if (!animate || !get_mapped()) {
      removeNow();
      return;
    }
    transition_.reverse();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double v = transition_.value();
    // Fading in eases out; the card grows with a slight overshoot and leaves easing in.
    const double fade =
        leaving_ ? ui::applyCurve(ui::Curve::easeIn, v) : ui::applyCurve(ui::Curve::easeOut, v);
    const double grow =
        leaving_ ? ui::applyCurve(ui::Curve::easeIn, v) : ui::applyCurve(ui::Curve::easeOutBack, v);
    ui::setColour(cr, kScrim.withAlpha(kScrim.a * fade));
    cr->paint();
    if (!card_ || fade <= 0) return true;
    const Gtk::Allocation own = get_allocation();
    const Gtk::Allocation a = card_->get_allocation();
    const double cx = a.get_x() - own.get_x() + a.get_width() / 2.0;
    const double cy = a.get_y() - own.get_y() + a.get_height() / 2.0;
    const double s = ui::lerp(kEnterScale, 1.0, grow);
    cr->push_group();
    cr->translate(cx, cy);
    cr->scale(s, s);
    cr->translate(-cx, -cy);
    propagate_draw(*card_, cr);
    cr->pop_group_to_source();
    cr->paint_with_alpha(std::clamp(fade, 0.0, 1.0));
    return true;
  }

  bool on_button_press_event(GdkEventButton* event) override {
    if (event->button != 1 || !card_) return true;
    const Gtk::Allocation own = get_allocation();
    const Gtk::Allocation a = card_->get_allocation();
    const double x = event->x + own.get_x();
    const double y = event->y + own.get_y();
    const bool onCard = x >= a.get_x() && y >= a.get_y() && x < a.get_x() + a.get_width() &&
                        y < a.get_y() + a.get_height();
    if (!onCard && barrierDismissible_) session_->end(true);
    // The alert is modal: no press reaches the screen beneath.
    return true;
  }

 private:
  void removeNow() {
    if (removed_) return;
    removed_ = true;
    // Destroying takes the view off the overlay and deletes it; do it outside the current
    // signal.
    auto session = session_;
    toolkit::post([session] {
      if (AlertRouteView* view = session->view()) gtk_widget_destroy(GTK_WIDGET(view->gobj()));
    });
  }

  std::shared_ptr<AlertSession> session_;
  bool barrierDismissible_;
  ui::AnimationController transition_;
  AppAlert* card_ = nullptr;
  bool leaving_ = false;
  bool removed_ = false;
};

bool AlertSession::isTopmost() const {
  if (!view_ || !overlay_) return false;
  auto children = overlay_->get_children();
  return !children.empty() && children.back() == view_;
}

void AlertSession::end(bool animate) {
  if (ended_) return;
  ended_ = true;
  appAlertRegistry().routeEnded(ticket_);
  // The keyboard goes back to the page at once, while the alert fades out.
  if (view_) closeModalLayer(*view_);
  completer_.complete(true);
  if (view_) view_->leave(animate);
}

Gtk::Widget* alertButton(const std::string& label, bool primary, Action onTap) {
  // No highlight: the radius shapes only the keyboard's focus ring, drawn round the pill.
  auto* press = Gtk::make_managed<PressableScale>(std::move(onTap), PressableScale::kPressedScale,
                                                  std::nullopt, AppAlert::kButtonHeight / 2.0);
  const TextStyle style = primary ? TextStyle{16, 600, kNearBlack, std::nullopt}
                                  : TextStyle{15, 400, ui::Colour::white(1), std::nullopt};
  // A label too long for its half of the card shrinks, then wraps; it is never cut.
  auto* text = Gtk::make_managed<ShrinkingLabel>(label, style, kSmallestButtonText, true);
  text->set_margin_start(12);
  text->set_margin_end(12);
  auto* pill = Gtk::make_managed<GlassBox>(
      ui::Glass{AppAlert::kButtonHeight / 2.0, 0,
                primary ? ui::Colour::white(1) : ui::Colour::white(0.24), ui::Colour::white(0)},
      std::nullopt, AppAlert::kButtonHeight);
  pill->add(*text);
  press->add(*pill);
  press->set_hexpand(true);
  return press;
}

}  // namespace

// ---- AppAlert ----

AppAlert::AppAlert(const std::string& title, const std::string& message,
                   const std::string& primaryLabel, const AppAlertOptions& options, Action close)
    : GlassBox(ui::Glass{32, 16, ui::Colour::white(0.24), ui::Colour::white(0.4)}) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->set_margin_start(kCardPadding);
  column->set_margin_end(kCardPadding);
  column->set_margin_top(kCardPadding);
  column->set_margin_bottom(kCardPadding);

  Gtk::Widget* top = options.header ? options.header() : nullptr;
  if (!top) top = Gtk::make_managed<GlassIconTile>(options.icon ? options.icon() : nullptr);
  top->set_halign(Gtk::ALIGN_CENTER);
  top->set_margin_bottom(16);
  column->pack_start(*top, Gtk::PACK_SHRINK);

  auto* titleLabel = makeLabel(title, TextStyle{18, 600, ui::Colour::white(1), std::nullopt});
  titleLabel->set_justify(Gtk::JUSTIFY_CENTER);
  titleLabel->set_line_wrap(true);
  titleLabel->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  titleLabel->set_max_width_chars(1);  // wrap to the card, never widen it
  titleLabel->set_margin_bottom(8);
  column->pack_start(*titleLabel, Gtk::PACK_SHRINK);

  auto* messageLabel = makeLabel(message, TextStyle{15, 400, ui::Colour::white(0.8), std::nullopt});
  messageLabel->set_justify(Gtk::JUSTIFY_CENTER);
  messageLabel->set_line_wrap(true);
  messageLabel->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  messageLabel->set_max_width_chars(1);
  messageLabel->set_margin_bottom(24);
  column->pack_start(*messageLabel, Gtk::PACK_SHRINK);

  // A tap closes the alert first, then runs the button's action.
  auto then = [close](Action action) -> Action {
    return [close, action] {
      close();
      if (action) action();
    };
  };
  auto* primary = alertButton(primaryLabel, true, then(options.onPrimary));
  primary_ = static_cast<PressableScale*>(primary);
  Gtk::Widget* secondary = nullptr;
  if (options.secondaryLabel) {
    cancel_ = then(options.onSecondary);
    secondary = alertButton(*options.secondaryLabel, false, cancel_);
    secondary_ = static_cast<PressableScale*>(secondary);
  }
  if (options.stackActions || !secondary) {
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    buttons->pack_start(*primary, Gtk::PACK_SHRINK);
    if (secondary) buttons->pack_start(*secondary, Gtk::PACK_SHRINK);
    column->pack_start(*buttons, Gtk::PACK_SHRINK);
  } else {
    // Equal widths, the secondary at the start side and the primary at the end side.
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    buttons->set_homogeneous(true);
    buttons->pack_start(*secondary, Gtk::PACK_EXPAND_WIDGET);
    buttons->pack_start(*primary, Gtk::PACK_EXPAND_WIDGET);
    column->pack_start(*buttons, Gtk::PACK_SHRINK);
  }
  add(*column);
  show_all_children();
}

void AppAlert::get_preferred_width_vfunc(int& minimum, int& natural) const {
  GlassBox::get_preferred_width_vfunc(minimum, natural);
  minimum = std::min(minimum, kMaxWidth);
  natural = kMaxWidth;
}

void AppAlert::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  GlassBox::get_preferred_height_for_width_vfunc(std::min(width, kMaxWidth), minimum, natural);
}

// ---- Showing and closing ----

void setAlertOverlay(Gtk::Overlay* overlay) { g_alertOverlay = overlay; }

Gtk::Overlay* appOverlayFor(Gtk::Widget& context) { return overlayFor(context); }

namespace {
std::weak_ptr<AlertSession> g_openSession;
}  // namespace

toolkit::Future<bool> showAppAlert(Gtk::Widget& context, const std::string& title,
                                   const std::string& message, const std::string& primaryLabel,
                                   AppAlertOptions options) {
  Gtk::Overlay* overlay = overlayFor(context);
  if (!overlay) {
    // Nowhere to show it: nothing is shown, as when another alert is open.
    return toolkit::Future<bool>::fromValue(false);
  }
  auto ticket = appAlertRegistry().tryOpen(options.tag);
  if (!ticket) return toolkit::Future<bool>::fromValue(false);

  auto session = std::make_shared<AlertSession>(*ticket, *overlay);
  std::weak_ptr<AlertSession> weak = session;
  auto* view = Gtk::make_managed<AlertRouteView>(session, title, options.barrierDismissible);
  session->attach(view);
  auto* card = Gtk::make_managed<AppAlert>(title, message, primaryLabel, options, [weak] {
    if (auto s = weak.lock()) s->end(true);
  });
  view->setCard(card);
  overlay->add_overlay(*view);
  view->show_all();
  // The keyboard: Escape (and the back action) closes it as its cancelling button does, or as
  // a tap on the scrim does when it has none. The focus starts on the cancelling button, so
  // that a stray Return never confirms what the alert asks about.
  ModalLayerKeys keys;
  keys.dismiss = card->cancelAction();
  if (!keys.dismiss && options.barrierDismissible) {
    keys.dismiss = [weak] {
      if (auto s = weak.lock()) s->end(true);
    };
  }
  keys.initialFocus = [card]() -> Gtk::Widget* {
    if (card->secondaryButton()) return card->secondaryButton();
    return &card->primaryButton();
  };
  openModalLayer(*view, std::move(keys));
  appAlertRegistry().attachRoute(*ticket, session);
  g_openSession = session;
  view->enter();
  return session->future();
}

toolkit::Future<bool> showErrorAlert(Gtk::Widget& context, std::optional<std::string> message,
                                     Action onRetry, std::optional<std::string> tag) {
  auto strings = appStrings();
  AppAlertOptions options;
  options.icon = [] { return Assets::icDanger.svg(32, 32, BoxFit::contain, ui::Colour::white(1)); };
  options.tag = std::move(tag);
  options.barrierDismissible = true;
  options.stackActions = false;
  std::string primary = strings->alertOk();
  if (onRetry) {
    primary = strings->alertTryAgain();
    options.onPrimary = std::move(onRetry);
    options.secondaryLabel = strings->alertCancel();
  }
  return showAppAlert(context, strings->alertErrorTitle(),
                      message ? *message : strings->alertErrorMessage(), primary,
                      std::move(options));
}

bool closeAppAlert() { return appAlertRegistry().closeTagged(); }

toolkit::Future<bool> showSwitchServerDialog(Gtk::Widget& context, SwitchServerEnd current,
                                             SwitchServerEnd target) {
  auto strings = appStrings();
  auto confirmed = std::make_shared<bool>(false);
  AppAlertOptions options;
  options.header = [current, target] {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    row->pack_start(*Gtk::make_managed<CountryFlagAvatar>(current.isoCode, 40), Gtk::PACK_SHRINK);
    auto* arrow = Gtk::make_managed<DirectionalFlip>(
        Assets::icArrowRight.svg(18, 18, BoxFit::contain, ui::Colour::white(1)));
    arrow->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*arrow, Gtk::PACK_SHRINK);
    row->pack_start(*Gtk::make_managed<CountryFlagAvatar>(target.isoCode, 40), Gtk::PACK_SHRINK);
    return row;
  };
  options.secondaryLabel = strings->alertCancel();
  options.onPrimary = [confirmed] { *confirmed = true; };
  toolkit::Future<bool> shown =
      showAppAlert(context, strings->switchServerTitle(), strings->switchServerMessage(target.name),
                   strings->switchServerConfirm(), std::move(options));
  co_await shown;
  // The primary action runs right after the alert closes; wait for that turn of the loop.
  toolkit::Completer<void> turn;
  toolkit::post([turn] { turn.complete(); });
  co_await turn.future();
  co_return *confirmed;
}

AppAlert* openAppAlertCard() {
  auto session = g_openSession.lock();
  if (!session || !session->view() || !session->isActive()) return nullptr;
  return session->view()->card();
}

}  // namespace kelbo::app
