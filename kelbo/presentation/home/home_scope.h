// The home screen hands its tabs (the kill switch tab among them) its state holder and its
// router: the tabs look them up from any widget below the scope.
#pragma once

#include <gtkmm/widget.h>

#include <memory>
#include <optional>

#include "kelbo/presentation/widgets/bars.h"

namespace kelbo::toolkit {
class Router;
}

namespace kelbo::app {

class AppLocalizations;
class HomeCubit;

// Makes `cubit` and `router` those of everything inside `scope`. The scope keeps only weak
// references: the home screen owns its holder, the application its router.
void provideHomeScope(Gtk::Widget& scope, const std::shared_ptr<HomeCubit>& cubit,
                      const std::shared_ptr<toolkit::Router>& router = nullptr);
// The holder of the nearest scope above `widget`; none outside a home screen, or once the
// holder is gone.
std::shared_ptr<HomeCubit> homeCubitOf(const Gtk::Widget& widget);
// The router of the nearest scope above `widget`, or none.
std::shared_ptr<toolkit::Router> homeRouterOf(const Gtk::Widget& widget);

// The share button of every home tab: the share message with the website's address, the
// share sheet anchored at `rect` (the button's box on screen) when it has one.
void shareAppFrom(HomeCubit& home, const AppLocalizations& l10n, std::optional<ScreenRect> rect);

}  // namespace kelbo::app
