// The UI engine's view: the widget that hosts the application's widget tree.
//
// When the view is realized it loads the project's application library; on the next turn of the
// main loop (after the launcher has registered its plug-ins) it calls the application's entry
// with a root container. The application's first frame is painted off screen, then the tree
// moves into the view and the "first-frame" signal is emitted once, so that whoever shows the
// window never shows an empty one.
#pragma once

#include <gtk/gtk.h>

#include "ui_engine/project.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(KelboView, kelbo_view, KELBO, VIEW, GtkBin)

KelboView* kelbo_view_new(KelboProject* project);

// The colour painted under the application's widgets.
void kelbo_view_set_background_color(KelboView* self, const GdkRGBA* color);

// True once "first-frame" has been emitted.
gboolean kelbo_view_has_first_frame(KelboView* self);

G_END_DECLS

namespace kelbo::ui_engine {

class ViewPluginRegistry;

// The view's plug-in registry (owned by the view).
ViewPluginRegistry* ViewGetRegistry(KelboView* view);

}  // namespace kelbo::ui_engine
