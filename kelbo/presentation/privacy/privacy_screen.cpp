/*
 * Lays out the gate and ties it to its holder. Taps start calls on the holder without waiting for
 * them; the outcome comes back as a state on the stream, where a new route makes the router go
 * there. The child widgets are managed by their containers, so the raw pointers to them hold for
 * as long as the screen keeps its children.
 */
#include "kelbo/presentation/privacy/privacy_screen.h"

#include <gdkmm/cursor.h>
#include <gdkmm/display.h>
#include <gdkmm/window.h>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

namespace {

using ui::Colour;

constexpr Colour kBackground = Colour::fromArgb(0xFF0B0F1A);
constexpr int kSideMargin = 24;
constexpr double kLogoSize = 96;
constexpr double kLogoRadius = 24;

}  // namespace

// ---- The link ----

LinkText::LinkText(const std::string& text, Action onTap) : onTap_(std::move(onTap)) {
  // The box draws nothing of its own, so the background painted by the screen shows through behind
  // the text.
  set_visible_window(false);
  // A widget gets only the events in its mask. The press is asked for as well, because it grabs
  // the pointer and so brings the matching release here.
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::ENTER_NOTIFY_MASK |
             Gdk::LEAVE_NOTIFY_MASK);
  label_ = makeLabel(text, TextStyle{15, 600, Colour::white(1), 1.4});
  // Translations are shown literally, so a "&" or "<" in one is not parsed as markup.
  label_->set_use_markup(false);
  // Underlined like a link in every language.
  auto attrs = label_->get_attributes();
  auto underline = Pango::Attribute::create_attr_underline(Pango::UNDERLINE_SINGLE);
  attrs.insert(underline);
  // The underline joins the label's existing attributes instead of replacing them, and having no
  // range it covers the whole text.
  label_->set_attributes(attrs);
  add(*label_);
  show_all_children();
}

bool LinkText::on_enter_notify_event(GdkEventCrossing* event) {
  // The box has no window of its own: the cursor is set on the one it sits in while the
  // pointer is over the link, and taken back when it leaves.
  if (auto window = get_window()) {
    window->set_cursor(Gdk::Cursor::create(get_display(), "pointer"));
  }
  return Gtk::EventBox::on_enter_notify_event(event);
}

bool LinkText::on_leave_notify_event(GdkEventCrossing* event) {
  // Setting no cursor makes the window follow its parent's again.
  if (auto window = get_window()) window->set_cursor();
  return Gtk::EventBox::on_leave_notify_event(event);
}

// Acts on release and for the primary button only. False passes other buttons on to the parents;
// true ends the handling here.
bool LinkText::on_button_release_event(GdkEventButton* event) {
  if (event->button != 1) return false;
  simulateTap();
  return true;
}

// Shared by real and simulated taps, so tests take the same path; without an action only the pulse
// is left.
void LinkText::simulateTap() {
  requestHaptic(HapticKind::light);
  if (onTap_) onTap_();
}

// ---- The screen ----

PrivacyScreen::PrivacyScreen(std::shared_ptr<toolkit::Router> router)
    : PrivacyScreen(std::move(router), getIt.get<PrivacyCubit>()) {}

// Subscribing comes last, once the widgets and `previous_` exist for onState. A holder passed in
// with a route already set does not navigate by itself, because that route counts as seen.
PrivacyScreen::PrivacyScreen(std::shared_ptr<toolkit::Router> router,
                             std::shared_ptr<PrivacyCubit> cubit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), router_(std::move(router)), cubit_(std::move(cubit)) {
  set_name("PrivacyScreen");
  set_app_paintable(true);
  build();
  previous_ = cubit_->state();
  states_ = cubit_->stream().listen([this](const PrivacyState& s) { onState(s); });
}

// The listener holds a bare `this`, so it is cancelled first. The close cannot be awaited in a
// destructor; an acceptance still writing keeps its holder alive, finds it closed and names no
// route.
PrivacyScreen::~PrivacyScreen() {
  states_.cancel();
  cubit_->close().ignore();
}

void PrivacyScreen::build() {
  auto l10n = localizationsFor(*this);
  column_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column_->set_margin_start(kSideMargin);
  column_->set_margin_end(kSideMargin);
  column_->set_margin_top(24);
  column_->set_margin_bottom(24);

  auto* logo = Gtk::make_managed<AppLogo>(kLogoSize, kLogoRadius);
  logo->set_halign(Gtk::ALIGN_START);
  column_->pack_start(*logo, Gtk::PACK_SHRINK);

  auto* title = makeLabel(l10n->privacyTitle(), TextStyle{28, 700, Colour::white(1), 1.2});
  // Filling the width gives the title room to wrap, and an xalign of 0 keeps its lines at the left
  // edge.
  title->set_line_wrap(true);
  title->set_xalign(0);
  title->set_halign(Gtk::ALIGN_FILL);
  title->set_margin_top(24);
  column_->pack_start(*title, Gtk::PACK_SHRINK);

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  for (const std::string* text : {&l10n->privacyBodyAccount(), &l10n->privacyBodyUsage()}) {
    auto* paragraph = makeLabel(*text, TextStyle{16, 400, Colour::white(0.8), 1.5});
    paragraph->set_line_wrap(true);
    paragraph->set_xalign(0);
    body->pack_start(*paragraph, Gtk::PACK_SHRINK);
  }
  auto* policyRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  auto* intro =
      makeLabel(l10n->privacyPolicyIntro() + " ", TextStyle{15, 400, Colour::white(0.8), 1.4});
  policyLink_ = Gtk::make_managed<LinkText>(
      l10n->privacyPolicyLink(), [this] { toolkit::unawaited(cubit_->openPrivacyPolicy()); });
  // Long translations wrap instead of widening the window.
  intro->set_line_wrap(true);
  policyLink_->label().set_line_wrap(true);
  policyRow->pack_start(*intro, Gtk::PACK_SHRINK);
  policyRow->pack_start(*policyLink_, Gtk::PACK_SHRINK);
  body->pack_start(*policyRow, Gtk::PACK_SHRINK);

  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // With no horizontal scrolling the text has to wrap to the width, while a tall text scrolls
  // vertically.
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(*body);
  scroll->set_margin_top(16);
  // Takes all spare height, which keeps the accept button at the bottom and in view when the text
  // is long.
  column_->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);

  accept_ = Gtk::make_managed<PrimaryButton>(l10n->privacyAccept(),
                                             [this] { toolkit::unawaited(cubit_->accept()); });
  accept_->set_margin_top(16);
  column_->pack_start(*accept_, Gtk::PACK_SHRINK);

  pack_start(*column_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

// The background goes first: the base call draws the children, and painting after it would cover
// them.
bool PrivacyScreen::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  ui::setColour(cr, kBackground);
  cr->paint();
  return Gtk::Box::on_draw(cr);
}

// Both margins are computed afresh from 24, so mapping the screen again does not add up: a top
// inset of 30.7 gives 54 each time, the fraction being cut.
void PrivacyScreen::on_map() {
  const EdgeInsets safe = safeAreaOf(*this);
  column_->set_margin_top(24 + static_cast<int>(safe.top));
  column_->set_margin_bottom(24 + static_cast<int>(safe.bottom));
  Gtk::Box::on_map();
}

// Acts only when a route is set and differs from the last one seen. `previous_` is updated before
// go, so the screen is not touched after a navigation that may remove it.
void PrivacyScreen::onState(const PrivacyState& state) {
  const bool act = state.route && state.route != previous_.route;
  previous_ = state;
  if (act) go(state);
}

// Called only with a route set, so whatever is not home is welcome.
void PrivacyScreen::go(const PrivacyState& state) {
  // A go, not a push: the gate leaves the stack and back never returns to it.
  router_->go(
      std::string(state.route == PrivacyRoute::home ? AppRoutes::home : AppRoutes::welcome));
}

// The page takes its holder from the service locator, so PrivacyCubit must be obtainable there by
// the time the page is built.
void registerPrivacyScreen() {
  registerScreen(AppRoutes::privacy,
                 [](const ScreenContext& c) { return Gtk::make_managed<PrivacyScreen>(c.router); });
}

}  // namespace kelbo::app
