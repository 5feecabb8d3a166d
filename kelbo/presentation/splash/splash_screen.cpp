/*
 * Lays out the first page and turns the start-up's choice into navigation. The constructor builds
 * the widgets, creates the cubit, which starts the services, and listens to its stream. A state
 * that carries a route makes onState() send the router there, and the destructor stops the
 * listening before it closes the cubit.
 */
#include "kelbo/presentation/splash/splash_screen.h"

#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

SplashScreen::SplashScreen(std::shared_ptr<toolkit::Router> router, SplashCubit::InitServices init)
    : AnimatedGradientBackground(Assets::splashBg), router_(std::move(router)) {
  set_name("SplashScreen");
  logo_.set_halign(Gtk::ALIGN_CENTER);
  logo_.set_valign(Gtk::ALIGN_CENTER);
  layers_.add(logo_);
  name_ = makeLabel(
      "Kelbo",
      TextStyle{.size = 20, .weight = 700, .colour = ui::Colour::white(1), .lineHeight = {}});
  name_->set_halign(Gtk::ALIGN_CENTER);
  name_->set_valign(Gtk::ALIGN_END);
  name_->set_margin_bottom(kNameBottomGap);
  layers_.add_overlay(*name_);
  layers_.show_all();
  add(layers_);

  // Comes after the layout because creating the cubit already sets the services going.
  cubit_ = SplashCubit::create(std::move(init));
  states_ = cubit_->stream().listen([this](const SplashState& s) { onState(s); });
}

SplashScreen::~SplashScreen() {
  states_.cancel();
  // Leaving the splash ends its start-up's say in where to go.
  cubit_->close().ignore();
}

void SplashScreen::on_map() {
  // Within the page's safe area.
  const EdgeInsets safe = safeAreaOf(*this);
  layers_.set_margin_top(static_cast<int>(safe.top));
  layers_.set_margin_bottom(static_cast<int>(safe.bottom));
  AnimatedGradientBackground::on_map();
}

void SplashScreen::onState(const SplashState& state) {
  // The first state has no route, and a repeated one must not navigate a second time.
  if (!state.route || state.route == shownRoute_) return;
  shownRoute_ = state.route;
  router_->go(std::string(locationOf(*state.route)));
}

void registerSplashScreen(SplashCubit::InitServices init) {
  // The factory keeps its own copy of init, so each page it builds can start the services.
  registerScreen(AppRoutes::splash, [init](const ScreenContext& c) {
    return Gtk::make_managed<SplashScreen>(c.router, init);
  });
}

}  // namespace kelbo::app
