/*
 * Shows the public address in a glass panel whose stack holds two pages, one for loading and one
 * for the result or the failure. States flow one way: the constructor builds the panel, shows the
 * holder's current state, subscribes and starts the first lookup, and from then on show() redraws
 * from each emitted state. The refresh button only asks the holder for another lookup, and the
 * answer comes back by the same subscription.
 */
#include "kelbo/presentation/geoip/geo_ip_screen.h"

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/screen_registry.h"

namespace kelbo::app {

namespace {

using ui::Colour;

constexpr const char* kNoAddress = "—";

// The address shrinks to this size before it would be cut; it always stays on one line.
constexpr double kSmallestAddress = 12;

}  // namespace

GeoIpScreen::GeoIpScreen(std::shared_ptr<toolkit::Router> router)
    : GeoIpScreen(std::move(router), getIt.get<GeoIpCubit>()) {}

// The frame is built without a body, because buildPanel needs l10n_, which is set only after the
// base class is ready.
GeoIpScreen::GeoIpScreen(std::shared_ptr<toolkit::Router> router, std::shared_ptr<GeoIpCubit> cubit)
    : ToolPage(
          rootLocalizations()->geoIpTitle(), [this] { back(); }, nullptr, 0),
      router_(std::move(router)),
      cubit_(std::move(cubit)),
      l10n_(localizationsFor(*this)) {
  set_name("GeoIpScreen");
  Gtk::Widget* panel = buildPanel();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->set_vexpand(true);
  column->pack_start(*panel, Gtk::PACK_SHRINK);
  column->show_all();
  // The panel sits centred in a column at least as tall as the screen.
  setBody(column);
  // Fills the panel at once, so it has a valid page before the first event of the stream arrives.
  show(cubit_->state());
  subscription_ = cubit_->stream().listen([this](const GeoIpState& s) { show(s); });
  toolkit::unawaited(cubit_->load());
}

// The subscription goes first, so that closing the holder cannot call show() on a screen being
// destroyed. The close is not awaited; a lookup still running keeps its own reference to the
// holder.
GeoIpScreen::~GeoIpScreen() {
  subscription_.cancel();
  toolkit::unawaited(cubit_->close());
}

Gtk::Widget* GeoIpScreen::buildPanel() {
  auto* panel = Gtk::make_managed<GlassBox>(
      ui::Glass{24, 20, Colour::white(0.10), Colour::white(0.24)}, std::nullopt, kPanelHeight);
  panel->set_margin_start(16);
  panel->set_margin_end(16);

  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  inner->set_margin_top(24);
  inner->set_margin_bottom(20);
  inner->set_margin_start(20);
  inner->set_margin_end(20);
  // The 44 is the top and bottom margin together (24 + 20), so the content asks for 387 - 44 = 343
  // and fills the panel.
  inner->set_size_request(-1, kPanelHeight - 44);
  auto* title = makeLabel(l10n_->geoIpBlockTitle(), TextStyle{17, 600, Colour::white(1), 1.3});
  title->set_halign(Gtk::ALIGN_CENTER);
  title->set_line_wrap(true);
  title->set_justify(Gtk::JUSTIFY_CENTER);
  inner->pack_start(*title, Gtk::PACK_SHRINK);

  // Loading: the ring above its text, in the centre.
  auto* loading = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  loading->set_valign(Gtk::ALIGN_CENTER);
  spinner_ = Gtk::make_managed<Gtk::Spinner>();
  spinner_->set_size_request(36, 36);
  loading->pack_start(*spinner_, Gtk::PACK_SHRINK);
  auto* detecting = makeLabel(l10n_->geoIpDetecting(), TextStyle{15, 500, Colour::white(0.8), {}});
  loading->pack_start(*detecting, Gtk::PACK_SHRINK);

  // Loaded or failed: the address, the place, the hint and the refresh button.
  auto* result = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  // Starts at size 40 and may shrink to 12, which leaves room for long addresses.
  address_ = Gtk::make_managed<ShrinkingLabel>(
      "", TextStyle{kAddressSize, 700, Colour::white(1), std::nullopt}, kSmallestAddress, false);
  address_->set_margin_top(36);
  address_->set_halign(Gtk::ALIGN_CENTER);
  result->pack_start(*address_, Gtk::PACK_SHRINK);
  location_ = makeLabel("", TextStyle{17, 500, Colour::white(0.9), 1.3});
  location_->set_margin_top(8);
  location_->set_halign(Gtk::ALIGN_CENTER);
  location_->set_ellipsize(Pango::ELLIPSIZE_END);
  result->pack_start(*location_, Gtk::PACK_SHRINK);
  // Takes the spare height, which pushes the hint and the button to the bottom of the panel.
  auto* spacer = Gtk::make_managed<Gtk::Box>();
  result->pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);
  auto* notRight = makeLabel(l10n_->geoIpNotRight(), TextStyle{13, 400, Colour::white(0.7), {}});
  notRight->set_halign(Gtk::ALIGN_CENTER);
  notRight->set_margin_bottom(12);
  result->pack_start(*notRight, Gtk::PACK_SHRINK);
  refresh_ = Gtk::make_managed<PrimaryButton>(l10n_->geoIpRefresh(),
                                              [this] { toolkit::unawaited(cubit_->refresh()); });
  result->pack_start(*refresh_, Gtk::PACK_SHRINK);

  // These page names are used again by show() and showsLoading() and have to stay the same in all
  // three places.
  content_.add(*loading, "loading");
  content_.add(*result, "result");
  content_.set_vexpand(true);
  inner->pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
  panel->add(*inner);
  return panel;
}

void GeoIpScreen::show(const GeoIpState& state) {
  // A Gtk::Stack switches only to a child that is itself visible, so the pages are shown before
  // one is chosen.
  content_.show_all();
  if (state.status == GeoIpStatus::loading) {
    spinner_->start();
    content_.set_visible_child("loading");
    return;
  }
  spinner_->stop();
  const bool known = state.info.has_value();
  // The dash stands for a failed lookup and also for a loaded answer with an empty address; in the
  // second case the place is still shown.
  const std::string address = known && !state.info->query.empty() ? state.info->query : kNoAddress;
  address_->set_text(address);
  location_->set_text(known ? state.info->cityCountry() : l10n_->geoIpError());
  content_.set_visible_child("result");
}

int GeoIpScreen::addressTextWidth() { return address_->naturalWidth(); }

// Goes back to the page below if there is one. When this page is the first, there is nothing to
// pop and it goes home instead; without a router the press does nothing.
void GeoIpScreen::back() {
  if (!router_) return;
  if (router_->canPop()) {
    router_->pop();
  } else {
    router_->go(std::string(AppRoutes::home));
  }
}

void registerGeoIpScreen() {
  registerScreen(AppRoutes::geoIp,
                 [](const ScreenContext& c) { return Gtk::make_managed<GeoIpScreen>(c.router); });
}

}  // namespace kelbo::app
