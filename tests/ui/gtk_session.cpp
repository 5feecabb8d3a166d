/*
 * Brings GTK up once on a virtual display, then measures what its windows really show. The pixel
 * readers translate widget coordinates to the top-level window and copy that area into a pixbuf,
 * which they free before returning. Ink rows are found first, and the centring measure is computed
 * from them. Missing glyphs are instead counted from the label layouts, without reading the
 * screen.
 */
#include "tests/ui/gtk_session.h"

#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <pango/pango.h>

#include <cstdlib>
#include <memory>

#include "kelbo/presentation/widgets/assets.h"
#include "tests/ui/x_session.h"

namespace kelbo::uitest {

bool StartGtkOnVirtualDisplay(const std::string& assets_dir, const GtkStartOptions& options) {
  static std::unique_ptr<VirtualDisplay> display;
  static bool started = false;
  // A display that exists means the start was already tried, even if it failed; later arguments
  // are then ignored.
  if (display) return started;
  display = std::make_unique<VirtualDisplay>();
  // The environment has to be set before GTK initialises, since the display and backend are chosen
  // then.
  setenv("DISPLAY", display->name().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  if (options.cut_session_bus) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelbo-test-bus", 1);
  }
  if (options.settings_in_memory) setenv("GSETTINGS_BACKEND", "memory", 1);
  Gtk::Main::init_gtkmm_internals();
  // Unlike gtk_init, this reports a display it cannot open instead of ending the process.
  started = gtk_init_check(nullptr, nullptr) != 0;
  if (started) app::setAssetsDir(assets_dir);
  return started;
}

std::optional<Rgb> WidgetPixel(Gtk::Widget& widget, int x, int y) {
  Gtk::Widget* top = widget.get_toplevel();
  auto window = top ? top->get_window() : Glib::RefPtr<Gdk::Window>();
  // A widget outside a window, or in one not yet realized, has nothing to read.
  if (!window) return std::nullopt;
  int wx = 0, wy = 0;
  widget.translate_coordinates(*top, x, y, wx, wy);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(window->gobj(), wx, wy, 1, 1);
  if (!pb) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(pb);
  const Rgb out{p[0], p[1], p[2]};
  g_object_unref(pb);
  return out;
}

// `bottom` is exclusive. A channel difference equal to `threshold` is still background. Ink in
// rows 12 to 15 gives first 12, last 15 and a middle of 14.
std::optional<InkRows> InkRowsIn(Gtk::Widget& widget, int top, int bottom, Rgb background,
                                 int threshold) {
  Gtk::Widget* toplevel = widget.get_toplevel();
  auto window = toplevel ? toplevel->get_window() : Glib::RefPtr<Gdk::Window>();
  if (!window || bottom <= top) return std::nullopt;
  int wx = 0, wy = 0;
  widget.translate_coordinates(*toplevel, 0, top, wx, wy);
  const int width = widget.get_allocated_width();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(window->gobj(), wx, wy, width, bottom - top);
  if (!pb) return std::nullopt;
  const guchar* pixels = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  std::optional<InkRows> out;
  for (int y = 0; y < bottom - top; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows may be padded, so the stride is used, not width times channels.
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - background.r) > threshold || std::abs(p[1] - background.g) > threshold ||
          std::abs(p[2] - background.b) > threshold) {
        // The first inked row sets both ends; later ones move only `last`. One such pixel settles
        // a row, hence the break.
        if (!out) out = InkRows{top + y, top + y};
        out->last = top + y;
        break;
      }
    }
  }
  g_object_unref(pb);
  return out;
}

std::optional<double> InkOffsetFromMiddle(Gtk::Widget& box, Gtk::Widget& label, Rgb background) {
  int bx = 0, by = 0;
  // The top of `box` in label coordinates, negative when the box begins above the label. With `by`
  // -6 and height 32, rows -2 up to 22 are scanned and the box's middle is 10; ink in rows 5 to 16
  // has its middle at 11, so the result is 1, one pixel low.
  box.translate_coordinates(label, 0, 0, bx, by);
  const int height = box.get_allocated_height();
  const auto ink = InkRowsIn(label, by + 4, by + height - 4, background, 80);
  if (!ink) return std::nullopt;
  return ink->middle() - (by + height / 2.0);
}

bool SaveWindowPng(Gtk::Window& window, const std::filesystem::path& png) {
  auto w = window.get_window();
  if (!w) return false;
  std::error_code ec;
  // An error here is not examined: without the folder the save below fails and gives false.
  std::filesystem::create_directories(png.parent_path(), ec);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(w->gobj(), 0, 0, w->get_width(), w->get_height());
  if (!pb) return false;
  const bool ok = gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr) != 0;
  g_object_unref(pb);
  return ok;
}

std::vector<std::string> TextsWithMissingGlyphs(Gtk::Widget& root) {
  std::vector<std::string> out;
  if (GTK_IS_LABEL(root.gobj())) {
    GtkLabel* label = GTK_LABEL(root.gobj());
    if (int unknown = pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(label));
        unknown > 0) {
      out.push_back("\"" + std::string(gtk_label_get_text(label)) + "\" (" +
                    std::to_string(unknown) + " missing)");
    }
  }
  if (GTK_IS_CONTAINER(root.gobj())) {
    // The callback is a plain C function pointer and cannot capture, so the list travels as its
    // data argument and each child's findings are appended to it.
    gtk_container_forall(
        GTK_CONTAINER(root.gobj()),
        [](GtkWidget* child, gpointer found) {
          auto more = TextsWithMissingGlyphs(*Glib::wrap(child));
          auto* list = static_cast<std::vector<std::string>*>(found);
          list->insert(list->end(), more.begin(), more.end());
        },
        &out);
  }
  return out;
}

}  // namespace kelbo::uitest
