// The home screen hands its state holder to the tabs inside it: the tabs (the kill switch tab
// among them) look it up from any widget below the scope.
#pragma once

#include <gtkmm/widget.h>

#include <memory>

namespace kelbo::app {

class HomeCubit;

// Makes `cubit` the holder of everything inside `scope`. The scope keeps only a weak
// reference: the home screen owns its holder.
void provideHomeCubit(Gtk::Widget& scope, const std::shared_ptr<HomeCubit>& cubit);
// The holder of the nearest scope above `widget`; none outside a home screen, or once the
// holder is gone.
std::shared_ptr<HomeCubit> homeCubitOf(const Gtk::Widget& widget);

}  // namespace kelbo::app
