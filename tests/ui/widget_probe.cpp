// A GTK module that UI tests load into the shipped launcher (GTK_MODULES) to read what its
// windows hold: every widget's type, name, text, direction, visibility, focus and place on the
// screen. It only reads; pointer and keyboard come from the X server like a person's.
//
// It answers on the Unix socket named by KELBO_UI_PROBE: each connection gets one JSON document
// (every top-level window and its widget tree) and is closed.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::string TextOf(GtkWidget* w) {
  if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
  if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
  if (GTK_IS_BUTTON(w)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(w));
    return label ? label : "";
  }
  return "";
}

Json Describe(GtkWidget* w, GtkWidget* top, int originX, int originY) {
  Json node;
  node["type"] = G_OBJECT_TYPE_NAME(w);
  node["name"] = gtk_widget_get_name(w);
  node["text"] = TextOf(w);
  if (GTK_IS_ENTRY(w)) {
    const char* placeholder = gtk_entry_get_placeholder_text(GTK_ENTRY(w));
    node["placeholder"] = placeholder ? placeholder : "";
  }
  if (GTK_IS_LABEL(w)) node["xalign"] = gtk_label_get_xalign(GTK_LABEL(w));
  node["rtl"] = gtk_widget_get_direction(w) == GTK_TEXT_DIR_RTL;
  // Shown: visible up to the window and mapped (the visible page of a stack, the selected tab).
  node["shown"] =
      gtk_widget_is_visible(w) && gtk_widget_get_mapped(w) && gtk_widget_get_child_visible(w);
  node["sensitive"] = gtk_widget_is_sensitive(w) != FALSE;
  node["canFocus"] = gtk_widget_get_can_focus(w) != FALSE;
  node["hasFocus"] = gtk_widget_has_focus(w) != FALSE;
  node["hasVisibleFocus"] = gtk_widget_has_visible_focus(w) != FALSE;
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0;
  if (gtk_widget_get_realized(w) && gtk_widget_translate_coordinates(w, top, 0, 0, &x, &y)) {
    node["x"] = originX + x;
    node["y"] = originY + y;
  } else {
    node["x"] = -1;
    node["y"] = -1;
  }
  node["w"] = a.width;
  node["h"] = a.height;
  Json children = Json::array();
  if (GTK_IS_CONTAINER(w)) {
    struct Walk {
      Json* children;
      GtkWidget* top;
      int ox, oy;
    } walk{&children, top, originX, originY};
    gtk_container_forall(
        GTK_CONTAINER(w),
        [](GtkWidget* child, gpointer data) {
          auto* walk = static_cast<Walk*>(data);
          walk->children->push_back(Describe(child, walk->top, walk->ox, walk->oy));
        },
        &walk);
  }
  node["children"] = std::move(children);
  return node;
}

std::string Snapshot() {
  Json windows = Json::array();
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(top) || GTK_IS_OFFSCREEN_WINDOW(top)) continue;
    int ox = 0, oy = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(top)) gdk_window_get_origin(gdk, &ox, &oy);
    Json window = Describe(top, top, ox, oy);
    window["focusVisible"] =
        GTK_IS_WINDOW(top) && gtk_window_get_focus_visible(GTK_WINDOW(top)) != FALSE;
    window["defaultRtl"] = gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL;
    // The widget whose window takes a click at the pointer: what a press lands on.
    GdkDisplay* display = gtk_widget_get_display(top);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int px = 0, py = 0;
    if (GdkWindow* under = gdk_device_get_window_at_position(pointer, &px, &py)) {
      gpointer owner = nullptr;
      gdk_window_get_user_data(under, &owner);
      if (owner && GTK_IS_WIDGET(owner)) {
        Json hit = Describe(GTK_WIDGET(owner), top, ox, oy);
        hit.erase("children");
        Json chain = Json::array();
        for (GdkWindow* g = under; g; g = gdk_window_get_parent(g)) {
          gpointer o = nullptr;
          gdk_window_get_user_data(g, &o);
          int gx = 0, gy = 0;
          gdk_window_get_origin(g, &gx, &gy);
          chain.push_back(std::string(o ? G_OBJECT_TYPE_NAME(o) : "?") + " " + std::to_string(gx) +
                          "," + std::to_string(gy) + " " + std::to_string(gdk_window_get_width(g)) +
                          "x" + std::to_string(gdk_window_get_height(g)) +
                          (gdk_window_is_input_only(g) ? " input-only" : ""));
        }
        hit["windows"] = std::move(chain);
        window["underPointer"] = std::move(hit);
      }
    }
    windows.push_back(std::move(window));
  }
  g_list_free(tops);
  return windows.dump() + "\n";
}

gboolean OnIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  // Answered on the loop, between frames, so the tree is never read half-built.
  const std::string text = Snapshot();
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* path = std::getenv("KELBO_UI_PROBE");
  if (!path || !*path) return;
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    g_printerr("widget probe: cannot listen on %s: %s\n", path, error->message);
    g_error_free(error);
  } else {
    g_signal_connect(service, "incoming", G_CALLBACK(OnIncoming), nullptr);
    g_socket_service_start(service);
  }
  g_object_unref(address);
  // The service lives as long as the process.
}
