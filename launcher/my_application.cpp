#include "launcher/my_application.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>
#include <vector>

#include "launcher/generated_plugin_registrant.h"
#include "launcher/links.h"
#include "ui_engine/view.h"

namespace {

constexpr const char* kApplicationId = "com.kelbo.app";
constexpr const char* kWindowTitle = "Kelbo";
constexpr int kDefaultWidth = 480;
constexpr int kDefaultHeight = 860;
constexpr int kMinimumWidth = 420;
constexpr int kMinimumHeight = 0;
constexpr const char* kViewBackground = "#000000";
constexpr const char* kGnomeShell = "GNOME Shell";

}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  // The command line without the program name, for the UI engine; null until handled.
  char** entrypoint_arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

// Called when the UI engine has drawn its first frame.
static void first_frame_cb(MyApplication*, KelboView* view) {
  gtk_widget_show(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// GNOME Shell and Wayland draw nothing for a plain title, so the window brings its own.
static gboolean use_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    if (g_strcmp0(wm_name, kGnomeShell) != 0) return FALSE;
  }
#endif
  return TRUE;
}

// A window still waiting for its first frame is left alone: showing it now would show it empty,
// and it comes up on its own once the frame is there.
static void present_existing_window(GtkWindow* window) {
  if (gtk_widget_get_visible(GTK_WIDGET(window))) gtk_window_present(window);
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);

  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  if (windows != nullptr) {
    present_existing_window(GTK_WINDOW(windows->data));
    return;
  }

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  if (use_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kWindowTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kWindowTitle);
  }

  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  gtk_widget_set_size_request(GTK_WIDGET(window), kMinimumWidth, kMinimumHeight);

  g_autoptr(KelboProject) project = kelbo_project_new();
  kelbo_project_set_entrypoint_arguments(project, self->entrypoint_arguments);

  KelboView* view = kelbo_view_new(project);
  GdkRGBA background;
  gdk_rgba_parse(&background, kViewBackground);
  kelbo_view_set_background_color(view, &background);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  gtk_widget_realize(GTK_WIDGET(view));

  RegisterPlugins(kelbo::ui_engine::ViewGetRegistry(view));

  gtk_widget_grab_focus(GTK_WIDGET(view));
}

// Links reach the running instance here: from this process's own command line, or forwarded by
// a later start. The GtkPlugin has already raised them as its "open" event; the window only
// has to come to the front.
static void my_application_open(GApplication* application, GFile**, gint, const gchar*) {
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  if (windows == nullptr) {
    g_application_activate(application);
    return;
  }
  present_existing_window(GTK_WINDOW(windows->data));
}

static void open_links(GApplication* application, const std::vector<std::string>& links) {
  std::vector<GFile*> files;
  files.reserve(links.size());
  for (const auto& link : links) files.push_back(g_file_new_for_uri(link.c_str()));
  g_application_open(application, files.data(), static_cast<gint>(files.size()), "");
  for (GFile* file : files) g_object_unref(file);
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  g_strfreev(self->entrypoint_arguments);
  self->entrypoint_arguments = g_strdupv(**arguments != nullptr ? *arguments + 1 : *arguments);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }

  std::vector<std::string> args;
  for (char** a = self->entrypoint_arguments; *a != nullptr; ++a) args.emplace_back(*a);
  const auto links = kelbo::launcher::LinksIn(args, KELBO_LINK_HOST);

  if (g_application_get_is_remote(application)) {
    // The running instance gets the links (and comes to the front); nothing else is passed on.
    if (links.empty()) {
      g_application_activate(application);
    } else {
      open_links(application, links);
    }
  } else {
    g_application_activate(application);
    if (!links.empty()) open_links(application, links);
  }
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->open = my_application_open;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new(void) {
  // The program name names the window's class, which the desktop matches with our entry.
  g_set_prgname(kApplicationId);
  // Unlike a plain single-instance application this one accepts "open", so that links given
  // to a later start reach the running instance.
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId,
                                     "flags", G_APPLICATION_HANDLES_OPEN, nullptr));
}
