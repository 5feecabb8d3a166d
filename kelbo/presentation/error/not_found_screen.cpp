/*
 * Shows a danger icon, a title and a message in the middle of the animated gradient, with a button
 * at the bottom that sends the router to the home route. The constructor builds the widgets with
 * empty texts, and fillTexts alone writes the strings: at the end of construction, on each map and
 * when the language changes.
 */
#include "kelbo/presentation/error/not_found_screen.h"

#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/widgets/assets.h"

namespace kelbo::app {

namespace {

constexpr double kIconSize = 72;
constexpr int kSidePadding = 24;
constexpr int kBottomPadding = 32;
constexpr ui::Colour kErrorColour = ui::Colour::fromArgb(0xFFFF5C5C);

}  // namespace

NotFoundScreen::NotFoundScreen(std::shared_ptr<toolkit::Router> router)
    : AnimatedGradientBackground(Assets::splashBg), router_(std::move(router)) {
  set_name("NotFoundScreen");
  column_.set_margin_start(kSidePadding);
  column_.set_margin_end(kSidePadding);
  column_.set_margin_bottom(kBottomPadding);

  auto* centre = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  centre->set_valign(Gtk::ALIGN_CENTER);
  centre->set_vexpand(true);
  centre->pack_start(
      *Assets::icDangerCircle.svg(kIconSize, kIconSize, BoxFit::contain, kErrorColour),
      Gtk::PACK_SHRINK);
  title_ = makeLabel(
      "", TextStyle{.size = 22, .weight = 700, .colour = ui::Colour::white(1), .lineHeight = {}});
  message_ = makeLabel(
      "",
      TextStyle{.size = 15, .weight = 400, .colour = ui::Colour::white(0.7), .lineHeight = 1.4});
  for (auto* label : {title_, message_}) {
    label->set_justify(Gtk::JUSTIFY_CENTER);
    label->set_line_wrap(true);
    centre->pack_start(*label, Gtk::PACK_SHRINK);
  }
  // The expanding box takes the height the button leaves, which keeps the message centred above
  // it.
  column_.pack_start(*centre, Gtk::PACK_EXPAND_WIDGET);

  button_ =
      Gtk::make_managed<PrimaryButton>("", [this] { router_->go(std::string(AppRoutes::home)); });
  column_.pack_end(*button_, Gtk::PACK_SHRINK);
  column_.show_all();
  add(column_);
  // Comes last, because it writes through title_, message_ and button_, which are null until built
  // above.
  fillTexts();
}

void NotFoundScreen::on_map() {
  // The texts follow the language of the root the screen now sits in.
  fillTexts();
  AnimatedGradientBackground::on_map();
}

// Looks the strings up again on each call instead of keeping them, so a repeated call is enough to
// change language.
void NotFoundScreen::fillTexts() {
  const auto& strings = l10nOf(*this);
  title_->set_text(strings.alertErrorTitle());
  message_->set_text(strings.alertErrorMessage());
  button_->setLabel(strings.alertBackToHome());
}

void registerNotFoundScreenBuilder() {
  registerNotFoundScreen(
      [](const ScreenContext& c) { return Gtk::make_managed<NotFoundScreen>(c.router); });
}

}  // namespace kelbo::app
