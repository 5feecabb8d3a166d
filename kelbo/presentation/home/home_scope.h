// The home screen hands its tabs (the kill switch tab among them) its state holder and its
// router: the tabs look them up from any widget below the scope.
#pragma once

#include <gtkmm/widget.h>

#include <memory>

namespace kelbo::toolkit {
class Router;
}

namespace kelbo::app {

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

}  // namespace kelbo::app
