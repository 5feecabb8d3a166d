// The launcher's GTK application: one instance per session, one window hosting the UI engine.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

MyApplication* my_application_new(void);

G_END_DECLS
