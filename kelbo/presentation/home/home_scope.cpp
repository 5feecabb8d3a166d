#include "kelbo/presentation/home/home_scope.h"

namespace kelbo::app {

namespace {

constexpr const char* kHomeCubitKey = "kelbo-home-cubit";

}  // namespace

void provideHomeCubit(Gtk::Widget& scope, const std::shared_ptr<HomeCubit>& cubit) {
  // Owned by the GObject's data slot from here on.
  auto* slot = std::make_unique<std::weak_ptr<HomeCubit>>(cubit).release();
  g_object_set_data_full(G_OBJECT(scope.gobj()), kHomeCubitKey, slot,
                         [](gpointer p) { delete static_cast<std::weak_ptr<HomeCubit>*>(p); });
}

std::shared_ptr<HomeCubit> homeCubitOf(const Gtk::Widget& widget) {
  for (GtkWidget* w = const_cast<GtkWidget*>(widget.gobj()); w; w = gtk_widget_get_parent(w)) {
    if (auto* slot =
            static_cast<std::weak_ptr<HomeCubit>*>(g_object_get_data(G_OBJECT(w), kHomeCubitKey))) {
      return slot->lock();
    }
  }
  return nullptr;
}

}  // namespace kelbo::app
