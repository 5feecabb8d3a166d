/*
 * Builds the Tools tab, a top bar over two equally wide cards, and handles the taps on them. Texts
 * are read once, in the constructor, while the router and the home cubit are looked up anew at
 * each tap, since they are found through the tab's place in the home screen. Both cards and the
 * settings button go through open(), which pushes a route; sharing goes to the home cubit.
 */
#include "kelbo/presentation/tools/tools_screen.h"

#include <gtkmm/overlay.h>

#include "kelbo/core/config/config.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/presentation/home/home_cubit.h"
#include "kelbo/presentation/home/home_scope.h"
#include "kelbo/presentation/home/home_tabs.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

namespace {

using ui::Colour;

void log(const std::string& line) { core::CrashLog::write(line); }

}  // namespace

// Stacks three layers: the picture is the overlay's main child, and the badge and the text are
// laid over it in that order.
ToolCard::ToolCard(const SvgGenImage& icon, const SvgGenImage& picture, const std::string& title,
                   const std::string& subtitle, Action onTap)
    : PressableScale(std::move(onTap)) {
  // No width is given, so the row that holds the card decides it; only the height is fixed.
  auto* card = Gtk::make_managed<GlassBox>(
      ui::Glass{kRadius, 20, Colour::white(0.10), Colour::white(0.24)}, std::nullopt, kHeight);
  auto* layers = Gtk::make_managed<Gtk::Overlay>();
  auto* art = picture.svg(kPictureWidth, kPictureHeight, BoxFit::fill);
  art->set_valign(Gtk::ALIGN_START);
  art->set_halign(Gtk::ALIGN_FILL);
  // The 68 px picture spans 12 to 80 from the top and the 40 px badge 12 to 52, so the badge lies
  // on the picture.
  art->set_margin_top(12);
  layers->add(*art);

  auto* badge = Gtk::make_managed<GlassBox>(
      ui::Glass{12, 12, Colour::white(0.16), Colour::white(0.3)}, kBadge, kBadge);
  badge->add(*icon.svg(kIcon, kIcon, BoxFit::contain, Colour::white(1)));
  badge->set_halign(Gtk::ALIGN_START);
  badge->set_valign(Gtk::ALIGN_START);
  badge->set_margin_start(12);
  badge->set_margin_top(12);
  layers->add_overlay(*badge);

  auto* text = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  // Anchored at the bottom, so a title or subtitle that wraps grows upwards and the 16 px margin
  // below stays.
  text->set_valign(Gtk::ALIGN_END);
  text->set_margin_start(14);
  text->set_margin_end(14);
  text->set_margin_bottom(16);
  title_ = makeLabel(title, TextStyle{18, 600, Colour::white(1), 1.2});
  title_->set_halign(Gtk::ALIGN_START);
  // halign places the label in the box, xalign the text inside the label; both are needed to keep
  // the text at the left edge.
  title_->set_xalign(0);
  title_->set_line_wrap(true);
  auto* sub = makeLabel(subtitle, TextStyle{13, 400, Colour::white(0.8), 1.3});
  sub->set_halign(Gtk::ALIGN_START);
  sub->set_xalign(0);
  sub->set_line_wrap(true);
  text->pack_start(*title_, Gtk::PACK_SHRINK);
  text->pack_start(*sub, Gtk::PACK_SHRINK);
  layers->add_overlay(*text);

  card->add(*layers);
  add(*card);
  show_all_children();
}

ToolsScreen::ToolsScreen() : Gtk::Box(Gtk::ORIENTATION_VERTICAL), l10n_(localizationsFor(*this)) {
  set_name("ToolsScreen");
  // The callbacks capture a bare this, which holds because the bar and the cards are managed
  // children inside this box.
  topBar_ = Gtk::make_managed<FeatureTopBar>(
      l10n_->toolsTitle(), [this](std::optional<ScreenRect> rect) { share(rect); },
      [this] { openSettings(); });

  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, kCardGap);
  // Gives both cards the same width whatever their texts need. In a row 375 px wide, the two 16 px
  // margins and the 11 px gap leave 332, so 166 each.
  row->set_homogeneous(true);
  row->set_margin_start(16);
  row->set_margin_end(16);
  row->set_margin_top(16);
  row->set_valign(Gtk::ALIGN_START);
  speedCard_ = Gtk::make_managed<ToolCard>(
      Assets::icSpeed, Assets::toolBgSpeed, l10n_->toolsSpeedTestTitle(),
      l10n_->toolsSpeedTestSubtitle(), [this] { open(AppRoutes::speedTest); });
  geoCard_ = Gtk::make_managed<ToolCard>(Assets::icLocationTick, Assets::toolBgGeo,
                                         l10n_->toolsGeoIpTitle(), l10n_->toolsGeoIpSubtitle(),
                                         [this] { open(AppRoutes::geoIp); });
  row->pack_start(*speedCard_, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(*geoCard_, Gtk::PACK_EXPAND_WIDGET);
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  body->pack_start(*row, Gtk::PACK_SHRINK);

  auto* page = Gtk::make_managed<TabScrollView>(topBar_, body);
  page->set_vexpand(true);
  pack_start(*page, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

void ToolsScreen::open(std::string_view route) {
  std::shared_ptr<toolkit::Router> router = homeRouterOf(*this);
  // Null while the tab is not inside a home screen; the tap is then logged and dropped.
  if (!router) {
    log("Tools: no router in scope → " + std::string(route) + " not opened");
    return;
  }
  toolkit::unawaited(router->push(std::string(route)));
}

void ToolsScreen::share(std::optional<ScreenRect> rect) {
  // Without a home cubit the tap does nothing and, unlike in open(), logs nothing. The local
  // pointer keeps the cubit alive during the call.
  if (std::shared_ptr<HomeCubit> home = homeCubitOf(*this)) shareAppFrom(*home, *l10n_, rect);
}

void ToolsScreen::openSettings() { open(AppRoutes::settings); }

void registerToolsTab() {
  // Hands over a factory, so no ToolsScreen exists until that factory is called.
  registerHomeTab(HomeTab::tools, [] { return Gtk::make_managed<ToolsScreen>(); });
}

}  // namespace kelbo::app
