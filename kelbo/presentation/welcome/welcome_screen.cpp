/*
 * Builds the welcome page, hands its two taps to the cubit and navigates when the cubit's stream
 * reports a choice. A tap does not call the router itself: it runs through the cubit to onState(),
 * which clears the choice and passes it to go(). The subscription captures this screen, so it is
 * made after the page is built and cancelled before the cubit is closed.
 */
#include "kelbo/presentation/welcome/welcome_screen.h"

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

namespace {

using ui::Colour;

constexpr int kSideMargin = 24;
constexpr int kBottomMargin = 24;

}  // namespace

WelcomeScreen::WelcomeScreen(std::shared_ptr<toolkit::Router> router)
    : WelcomeScreen(std::move(router), getIt.get<WelcomeCubit>()) {}

WelcomeScreen::WelcomeScreen(std::shared_ptr<toolkit::Router> router,
                             std::shared_ptr<WelcomeCubit> cubit)
    : AnimatedGradientBackground(Assets::welcomeBg),
      router_(std::move(router)),
      cubit_(std::move(cubit)) {
  set_name("WelcomeScreen");
  build();
  previous_ = cubit_->state();
  states_ = cubit_->stream().listen([this](const WelcomeState& s) { onState(s); });
}

WelcomeScreen::~WelcomeScreen() {
  states_.cancel();
  // The cubit is closed even when the caller passed it in, so it must not be shared with anything
  // that outlives the screen.
  cubit_->close().ignore();
}

void WelcomeScreen::build() {
  auto l10n = localizationsFor(*this);
  column_.set_margin_start(kSideMargin);
  column_.set_margin_end(kSideMargin);
  column_.set_margin_bottom(kBottomMargin);

  // The header sits in the middle of all the height the button and the prompt leave.
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  header->set_valign(Gtk::ALIGN_CENTER);
  auto* logo = Gtk::make_managed<AppLogo>(kLogoSize, kLogoRadius);
  logo->set_halign(Gtk::ALIGN_CENTER);
  header->pack_start(*logo, Gtk::PACK_SHRINK);
  // The product's name, the same in every language.
  title_ = makeLabel(l10n->appName(), TextStyle{40, 800, Colour::white(1), 1.1});
  title_->set_halign(Gtk::ALIGN_CENTER);
  title_->set_margin_top(24);
  header->pack_start(*title_, Gtk::PACK_SHRINK);
  auto* subtitle =
      makeLabel(l10n->welcomeSubtitleDesktop(), TextStyle{17, 400, Colour::white(0.8), 1.4});
  subtitle->set_justify(Gtk::JUSTIFY_CENTER);
  subtitle->set_line_wrap(true);
  // With wrapping on, this caps the natural width at about 32 characters, so a long subtitle
  // breaks into lines instead of running wide.
  subtitle->set_max_width_chars(32);
  subtitle->set_halign(Gtk::ALIGN_CENTER);
  subtitle->set_margin_top(12);
  header->pack_start(*subtitle, Gtk::PACK_SHRINK);
  column_.pack_start(*header, Gtk::PACK_EXPAND_WIDGET);

  continue_ =
      Gtk::make_managed<PrimaryButton>(l10n->welcomeContinue(), [this] { cubit_->onContinue(); });
  column_.pack_start(*continue_, Gtk::PACK_SHRINK);

  auto* prompt = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  prompt->set_halign(Gtk::ALIGN_CENTER);
  prompt->set_margin_top(20);
  auto* ask = makeLabel(l10n->welcomeLoginPrompt(), TextStyle{15, 400, Colour::white(0.7), {}});
  prompt->pack_start(*ask, Gtk::PACK_SHRINK);
  auto* action = makeLabel(l10n->welcomeLoginAction(), TextStyle{15, 600, Colour::white(1), {}});
  auto attrs = action->get_attributes();
  auto underline = Pango::Attribute::create_attr_underline(Pango::UNDERLINE_SINGLE);
  // Added to the attributes the label already has, because set_attributes() replaces the whole
  // list.
  attrs.insert(underline);
  action->set_attributes(attrs);
  login_ = Gtk::make_managed<PressableScale>([this] { cubit_->onLogin(); });
  login_->add(*action);
  prompt->pack_start(*login_, Gtk::PACK_SHRINK);
  column_.pack_start(*prompt, Gtk::PACK_SHRINK);

  column_.show_all();
  add(column_);
}

void WelcomeScreen::on_map() {
  const EdgeInsets safe = safeAreaOf(*this);
  // Set from scratch on each map, so repeated maps do not add up. The bottom inset comes on top of
  // the fixed margin: 34 gives 58.
  column_.set_margin_top(static_cast<int>(safe.top));
  column_.set_margin_bottom(kBottomMargin + static_cast<int>(safe.bottom));
  AnimatedGradientBackground::on_map();
}

void WelcomeScreen::onState(const WelcomeState& state) {
  const bool act = state.route && state.route != previous_.route;
  // Stored before clearRoute() runs: were the cleared state delivered within that call and
  // previous_ set afterwards, the old choice would stay there and block the next equal one.
  previous_ = state;
  // The empty state that clearRoute() sends comes back through here and stops at this test.
  if (!act) return;
  // Cleared first, so the same choice works again after a return from the login screen.
  cubit_->clearRoute();
  go(*state.route);
}

void WelcomeScreen::go(WelcomeRoute route) {
  switch (route) {
    case WelcomeRoute::onboarding:
      router_->go(std::string(AppRoutes::onboarding));
      break;
    case WelcomeRoute::login:
      // Above welcome: closing the login screen shows welcome again.
      toolkit::unawaited(router_->push(std::string(AppRoutes::login)));
      break;
  }
}

void registerWelcomeScreen() {
  // The builder makes a new managed screen for each call, so the container it is put in owns it.
  registerScreen(AppRoutes::welcome,
                 [](const ScreenContext& c) { return Gtk::make_managed<WelcomeScreen>(c.router); });
}

}  // namespace kelbo::app
