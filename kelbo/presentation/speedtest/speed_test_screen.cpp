/*
 * Builds the speed test page and keeps it in step with its cubit. The constructor lays out the
 * widgets, paints the current state, subscribes to later ones and only then starts the cubit; each
 * state passes through show(), which updates every part. Presses travel the other way, from the
 * button to the cubit's toggle(), and come back as new states. The show() method remembers the
 * last phase and location so that it can react to changes rather than to each state.
 */
#include "kelbo/presentation/speedtest/speed_test_screen.h"

#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

namespace {
using ui::Colour;
constexpr int kContentTopGap = 12;
constexpr int kTooltipGap = 6;
}  // namespace

SpeedTestScreen::SpeedTestScreen(std::shared_ptr<toolkit::Router> router)
    : SpeedTestScreen(std::move(router), getIt.get<SpeedTestCubit>()) {}

SpeedTestScreen::SpeedTestScreen(std::shared_ptr<toolkit::Router> router,
                                 std::shared_ptr<SpeedTestCubit> cubit)
    : ToolPage(
          appStrings()->speedTestTitle(), [this] { back(); }, nullptr, kContentTopGap),
      router_(std::move(router)),
      cubit_(std::move(cubit)),
      l10n_(appStrings()) {
  set_name("SpeedTestScreen");
  setBody(buildContent());
  // Needs the widgets from buildContent(), because show() dereferences them. Listening comes
  // before onInit() so that states emitted by it reach the page.
  show(cubit_->state());
  subscription_ = cubit_->stream().listen([this](const SpeedTestState& s) { show(s); });
  toolkit::unawaited(cubit_->onInit());
}

SpeedTestScreen::~SpeedTestScreen() {
  // The listener holds a raw pointer to this page, so it is cancelled before close() and before
  // the members go away.
  subscription_.cancel();
  toolkit::unawaited(cubit_->close());
}

Gtk::Widget* SpeedTestScreen::buildContent() {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->set_margin_start(16);
  column->set_margin_end(16);
  column->set_margin_bottom(24);

  pill_ = Gtk::make_managed<LocationPill>(l10n_->speedTestLocating(), "");
  column->pack_start(*pill_, Gtk::PACK_SHRINK);

  auto* area = Gtk::make_managed<Gtk::Overlay>();
  area->set_margin_top(40);
  auto* stack = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  button_ = Gtk::make_managed<SpeedTestButton>(
      cubit_->state().phase, [this] { cubit_->toggle(); }, kButtonSize);
  stack->pack_start(*button_, Gtk::PACK_SHRINK);
  status_ = makeLabel("", TextStyle{16, 600, Colour::white(1), {}});
  status_->set_size_request(-1, kStatusHeight);
  status_->set_margin_top(16);
  status_->set_halign(Gtk::ALIGN_CENTER);
  stack->pack_start(*status_, Gtk::PACK_SHRINK);
  stats_ = Gtk::make_managed<SpeedTestStats>(*l10n_);
  stats_->set_margin_top(16);
  stack->pack_start(*stats_, Gtk::PACK_SHRINK);
  area->add(*stack);

  tooltip_ = Gtk::make_managed<SpeedTestTooltip>(l10n_->speedTestClickToStart());
  tooltip_->set_valign(Gtk::ALIGN_START);
  // Starts the tooltip 180 + 6 = 186 pixels down, just under the disc. As an overlay it covers the
  // status line and results without moving them.
  tooltip_->set_margin_top(static_cast<int>(kButtonSize) + kTooltipGap);
  area->add_overlay(*tooltip_);
  // The bubble only points; presses go to what lies beneath.
  area->set_overlay_pass_through(*tooltip_, true);
  column->pack_start(*area, Gtk::PACK_SHRINK);
  // Also reveals the tooltip and both of the pill's images; the first show() sets their proper
  // visibility.
  column->show_all();
  return column;
}

void SpeedTestScreen::show(const SpeedTestState& state) {
  // Fires once on the change to complete. With no earlier phase, as when the page opens on a
  // finished test, there is no haptic.
  if (shownPhase_ && *shownPhase_ != SpeedTestPhase::complete &&
      state.phase == SpeedTestPhase::complete) {
    requestHaptic(HapticKind::medium);
  }
  shownPhase_ = state.phase;

  // An empty shownGeo_ can mean "nothing painted yet" or "painted without a location"; geoShown_
  // tells them apart, so the first call always sets the pill.
  if (!geoShown_ || shownGeo_ != state.geo) {
    geoShown_ = true;
    shownGeo_ = state.geo;
    pill_->set(state.geo ? state.geo->locationLabel() : l10n_->speedTestLocating(),
               state.geo ? state.geo->countryCode : "");
  }
  button_->setPhase(state.phase);
  const std::string status = speedTestStatus(state.phase, *l10n_);
  if (status_->get_text() != status) status_->set_text(status);
  stats_->show(state);
  tooltip_->set_visible(state.phase == SpeedTestPhase::idle);
}

void SpeedTestScreen::back() {
  // Without a router the press does nothing. With no page to return to, Home takes the place of
  // this one.
  if (!router_) return;
  if (router_->canPop()) {
    router_->pop();
  } else {
    router_->go(std::string(AppRoutes::home));
  }
}

void registerSpeedTestScreen() {
  registerScreen(AppRoutes::speedTest, [](const ScreenContext& c) {
    return Gtk::make_managed<SpeedTestScreen>(c.router);
  });
}

}  // namespace kelbo::app
