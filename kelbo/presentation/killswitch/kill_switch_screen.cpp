/*
 * Shows the holder's state in GTK widgets and passes its connect request on to the home screen's
 * holder. A tap goes to the cubit, which publishes a new state, and show() then sets the widgets
 * from it, so the tall switch moves only once the change comes back. build() has to run before the
 * first show(), which writes to the widgets it creates. The home holder and the router are looked
 * up at the moment of use, and the code copes with either being absent.
 */
#include "kelbo/presentation/killswitch/kill_switch_screen.h"

#include <gtkmm/window.h>

#include <utility>

#include "kelbo/core/config/config.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/app_lifecycle.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/home/home_cubit.h"
#include "kelbo/presentation/home/home_scope.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/widgets/colour_dot.h"
#include "kelbo/presentation/widgets/frosted.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

namespace {

using ui::Colour;

constexpr Colour kGreen = Colour::fromArgb(0xFF3BE154);
constexpr Colour kRed = Colour::fromArgb(0xFFFF7373);
constexpr Colour kTrackOff = Colour::white(0.16);
constexpr int kDotSize = 8;

void log(const std::string& line) { core::CrashLog::write(line); }

}  // namespace

// ---- The switch ----

class KillSwitchToggle::Track : public Gtk::Widget {
 public:
  explicit Track(bool on)
      : knob_(*this, kSlide, ui::Curve::easeOut, on ? 1 : 0),
        colour_(*this, kSlide, ui::Curve::easeOut, on ? 1 : 0) {
    // Without a window of its own the widget draws on its parent's, so no realize handler is
    // needed to create one.
    set_has_window(false);
    set_halign(Gtk::ALIGN_CENTER);
    set_valign(Gtk::ALIGN_CENTER);
  }
  // Knob and colour share target, duration and curve, so the track is fully green just as the knob
  // reaches the top.
  void setOn(bool on) {
    knob_.setTarget(on ? 1 : 0);
    colour_.setTarget(on ? 1 : 0);
  }
  double knob() const { return knob_.value(); }

 protected:
  // Minimum and natural size are equal, and the centred alignment keeps a larger allocation from
  // stretching the widget. on_draw() relies on this, as it works from the constants and not from
  // the allocation.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = kTrackWidth;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = kTrackHeight;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = kTrackWidth, h = kTrackHeight;
    ui::roundedRectPath(cr, ui::Rect{0, 0, w, h}, w / 2);
    ui::setColour(cr, ui::lerpColour(kTrackOff, kGreen, colour_.value()));
    // The path is kept after the fill so that the stroke below can outline the same shape.
    cr->fill_preserve();
    ui::setColour(cr, Colour::white(0.4));
    cr->set_line_width(1);
    cr->stroke();
    // With a 104 by 184 track and an inset of 8, the knob is 88 wide and can travel 184 - 16 - 88
    // = 80. Its top edge is therefore at 8 when on, at 88 when off, and at 48 halfway through the
    // slide.
    const double knob = w - 2 * kKnobInset;
    const double travel = h - 2 * kKnobInset - knob;
    const double top = kKnobInset + (1 - knob_.value()) * travel;
    cr->arc(w / 2, top + knob / 2, knob / 2, 0, 2 * G_PI);
    ui::setColour(cr, Colour::white(1));
    cr->fill();
    return true;
  }

 private:
  ui::ImplicitValue knob_;
  ui::ImplicitValue colour_;
};

// The track is a managed child, so the container owns it once it is added and track_ is a borrowed
// pointer. The callback may be empty; a tap then gives only the haptic pulse.
KillSwitchToggle::KillSwitchToggle(bool value, std::function<void(bool)> onChanged)
    : PressableScale(nullptr),
      value_(value),
      onChanged_(std::move(onChanged)),
      track_(Gtk::make_managed<Track>(value)) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  add(*track_);
  show_all_children();
  // Always enabled: the owner decides what a tap does.
  setOnTap([this] {
    requestHaptic(HapticKind::medium);
    // Passes on the opposite value without storing it. value_ changes only in setValue(), so if
    // the owner does not take up the change, the switch stays where it is.
    if (onChanged_) onChanged_(!value_);
  });
}

void KillSwitchToggle::setValue(bool value) {
  // show() passes the value in again with every state, even when another field changed, so an
  // equal value must not touch the animation.
  if (value == value_) return;
  value_ = value;
  track_->setOn(value);
}

double KillSwitchToggle::knobPosition() const { return track_->knob(); }

Gtk::Widget& KillSwitchToggle::track() { return *track_; }

void KillSwitchToggle::simulateTap() {
  simulatePress();
  simulateRelease(true);
}

// ---- The status dot ----

class KillSwitchScreen::StatusDot : public ColourDot {
 public:
  StatusDot() : ColourDot(kDotSize, kRed) {}
};

// ---- The screen ----

KillSwitchScreen::KillSwitchScreen() : KillSwitchScreen(getIt.get<KillSwitchCubit>()) {}

// The first show() paints the current state without waiting for an event, and the subscription is
// in place before onInit() starts publishing. The holder must be owned by a shared_ptr, since its
// methods take a shared reference to themselves.
KillSwitchScreen::KillSwitchScreen(std::shared_ptr<KillSwitchCubit> cubit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      cubit_(std::move(cubit)),
      l10n_(localizationsFor(*this)) {
  build();
  show(cubit_->state());
  subscription_ = cubit_->stream().listen([this](const KillSwitchState& s) { show(s); });
  toolkit::unawaited(cubit_->onInit());
}

// The callbacks capture this, so both subscriptions end before the widgets go. The close is not
// awaited; holder coroutines still under way keep the holder alive through their own reference.
KillSwitchScreen::~KillSwitchScreen() {
  lifecycleWatch_.cancel();
  subscription_.cancel();
  toolkit::unawaited(cubit_->close());
}

// Runs once, from the constructor. The widgets are managed and belong to their containers, so the
// member pointers only borrow them. The status and note labels start empty and get their text from
// show().
void KillSwitchScreen::build() {
  topBar_ = Gtk::make_managed<FeatureTopBar>(
      l10n_->killSwitchTitle(), [this](std::optional<ScreenRect> rect) { share(rect); },
      [this] { openSettings(); });

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  body->set_margin_start(16);
  body->set_margin_end(16);
  body->set_margin_bottom(24);

  auto* headline =
      makeLabel(l10n_->killSwitchHeadline(), TextStyle{28, 700, Colour::white(1), 1.2});
  headline->set_justify(Gtk::JUSTIFY_CENTER);
  headline->set_line_wrap(true);
  headline->set_halign(Gtk::ALIGN_CENTER);
  headline->set_margin_top(24);
  body->pack_start(*headline, Gtk::PACK_SHRINK);

  toggle_ = Gtk::make_managed<KillSwitchToggle>(
      cubit_->state().enabled, [this](bool on) { toolkit::unawaited(cubit_->toggleEnabled(on)); });
  toggle_->set_margin_top(32);
  body->pack_start(*toggle_, Gtk::PACK_SHRINK);

  auto* pill = Gtk::make_managed<GlassBox>(
      ui::Glass{22, 16, Colour::white(0.16), Colour::white(0.4)}, std::nullopt, 44);
  pill->set_halign(Gtk::ALIGN_CENTER);
  pill->set_margin_top(24);
  auto* pillRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  pillRow->set_margin_start(20);
  pillRow->set_margin_end(20);
  dot_ = Gtk::make_managed<StatusDot>();
  statusLabel_ = makeLabel("", TextStyle{15, 600, Colour::white(1), std::nullopt});
  pillRow->pack_start(*dot_, Gtk::PACK_SHRINK);
  pillRow->pack_start(*statusLabel_, Gtk::PACK_SHRINK);
  pill->add(*pillRow);
  body->pack_start(*pill, Gtk::PACK_SHRINK);

  noteLabel_ = makeLabel("", TextStyle{14, 400, Colour::white(0.7), 1.4});
  noteLabel_->set_justify(Gtk::JUSTIFY_CENTER);
  noteLabel_->set_line_wrap(true);
  // Limits the natural width of the wrapping label, so a long note becomes a narrow centred block
  // instead of one wide line.
  noteLabel_->set_max_width_chars(40);
  noteLabel_->set_halign(Gtk::ALIGN_CENTER);
  noteLabel_->set_margin_top(16);
  body->pack_start(*noteLabel_, Gtk::PACK_SHRINK);

  auto* card = Gtk::make_managed<GlassBox>(
      ui::Glass{16, 16, Colour::white(0.08), Colour::white(0.16)}, std::nullopt, 64);
  card->set_margin_top(32);
  card->set_valign(Gtk::ALIGN_END);
  auto* cardRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  cardRow->set_margin_start(16);
  cardRow->set_margin_end(16);
  auto* pushLabel =
      makeLabel(l10n_->killSwitchPushNotifications(), TextStyle{15, 500, Colour::white(1), {}});
  pushLabel->set_halign(Gtk::ALIGN_START);
  // Lets the label shrink below the width of its text, so that a long translation is cut short and
  // does not push the switch out of the row.
  pushLabel->set_ellipsize(Pango::ELLIPSIZE_END);
  pushToggle_ = Gtk::make_managed<AppToggle>(
      cubit_->state().pushEnabled, [this](bool on) { toolkit::unawaited(cubit_->togglePush(on)); });
  cardRow->pack_start(*pushLabel, Gtk::PACK_EXPAND_WIDGET);
  cardRow->pack_start(*pushToggle_, Gtk::PACK_SHRINK);
  card->add(*cardRow);
  body->pack_start(*card, Gtk::PACK_SHRINK);

  auto* scroll = Gtk::make_managed<TabScrollView>(topBar_, body);
  pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

ui::Colour KillSwitchScreen::statusDotColour() const { return dot_->colour(); }

void KillSwitchScreen::show(const KillSwitchState& state) {
  // True only when the flag rises: false then true asks once, and a second state that still has it
  // set does not ask again. Before anything has been shown, the previous value counts as false.
  const bool requested = state.requestConnect && !(shown_ && shown_->requestConnect);
  // Stored before anything below acts on the state, so that a show() reached from within the
  // connect call would compare against this state and not start a second one.
  shown_ = state;

  toggle_->setValue(state.enabled);
  dot_->setColour(state.enabled ? kGreen : kRed);
  statusLabel_->set_text(state.enabled ? l10n_->killSwitchEnabled() : l10n_->killSwitchDisabled());
  if (state.enabled) {
    // The order matters: without an answer from the daemon, osArmed says nothing, so that case is
    // tested first. An answer with no block installed, as before the first connection, gives the
    // note about arming on connect.
    const std::string& note = !state.osEnforceable ? l10n_->killSwitchNoOsBlock()
                              : state.osArmed      ? l10n_->killSwitchOsProtected()
                                                   : l10n_->killSwitchArmsOnConnect();
    noteLabel_->set_text(note);
    noteLabel_->show();
  } else {
    noteLabel_->hide();
  }
  pushToggle_->setValue(state.pushEnabled);

  // Comes last, so the widgets already show the new setting when the home holder starts to act.
  if (requested) connectForKillSwitch();
}

// Chooses by the home holder's status: a live tunnel with a selected server is dialled again, no
// live tunnel means a new connection, and a live tunnel without a server is left alone. Connecting
// counts as live, since that dial may have started with the old setting.
void KillSwitchScreen::connectForKillSwitch() {
  std::shared_ptr<HomeCubit> home = homeCubitOf(*this);
  if (!home) {
    log("KillSwitch: no HomeCubit in scope → skipping the tunnel refresh");
    return;
  }
  const HomeState& hs = home->state();
  const bool live =
      hs.status == VpnConnectionState::connected || hs.status == VpnConnectionState::connecting;
  if (live && hs.selectedServer) {
    log("KillSwitch: reconnecting " + hs.selectedServer->name() + " to apply the new setting");
    toolkit::unawaited(home->connectTo(*hs.selectedServer, true));
  } else if (!live) {
    log("KillSwitch: connecting — the nftables block is installed at Connect, so the switch is "
        "inert until there is a tunnel");
    // Reached only when the tunnel is neither connected nor connecting, because the same call on a
    // live one would turn it off.
    toolkit::unawaited(home->toggleConnection());
  } else {
    // With no server to name, a reconnect could only guess (or, through the connect button,
    // turn the tunnel off); the new setting rides on the next dial instead.
    log("KillSwitch: the tunnel is " + std::string(name(hs.status)) +
        " but no server is selected → the new setting applies at the next connect");
  }
}

void KillSwitchScreen::share(std::optional<ScreenRect> rect) {
  // Without a home holder in scope the tap does nothing.
  if (std::shared_ptr<HomeCubit> home = homeCubitOf(*this)) shareAppFrom(*home, *l10n_, rect);
}

void KillSwitchScreen::openSettings() {
  std::shared_ptr<toolkit::Router> router = homeRouterOf(*this);
  if (!router) {
    log("KillSwitch: no router in scope → settings not opened");
    return;
  }
  toolkit::unawaited(router->push(std::string(AppRoutes::settings)));
}

void KillSwitchScreen::onAppResumed() { toolkit::unawaited(cubit_->onAppResumed()); }

void KillSwitchScreen::on_realize() {
  // The base goes first so that the widget is realized before a resume step can reach it. GTK may
  // unrealize and realize a widget again, and each round gets a new watch.
  Gtk::Box::on_realize();
  // Back in front after having been away, as the application's root derives it from the window.
  lifecycleWatch_ = appLifecycleSteps().listen([this](AppLifecycleState step) {
    if (step == AppLifecycleState::resumed) onAppResumed();
  });
}

void KillSwitchScreen::on_unrealize() {
  // Ends the watch while the widget is still realized. The destructor cancels it as well, for a
  // screen destroyed by another path.
  lifecycleWatch_.cancel();
  Gtk::Box::on_unrealize();
}

}  // namespace kelbo::app
