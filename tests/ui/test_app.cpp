// A stand-in for libapp.so that shows what the launcher handed it: it paints a known colour
// over the top half of its root and writes what it sees to the file in KELBO_TEST_EVENTS.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugins/gtk/application_events.h"
#include "ui_engine/app_entry.h"

namespace {

// Opens, appends and closes for every line, so a line can be read from the file as soon as Note
// returns.
void Note(const std::string& line) {
  const char* path = std::getenv("KELBO_TEST_EVENTS");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer) {
  // GTK draws again whenever it needs to; the flag keeps "painted" to one line per process,
  // written after the first fill.
  static bool painted = false;
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 0x2a / 255.0, 0x6f / 255.0, 0x97 / 255.0);
  cairo_rectangle(cr, 0, 0, w, h / 2.0);
  cairo_fill(cr);
  if (!painted) {
    painted = true;
    Note("painted");
  }
  // FALSE lets GTK go on with its other draw handling.
  return FALSE;
}

}  // namespace

extern "C" int kelbo_app_main(const kelbo::ui_engine::AppContext& context) {
  // Holds the thread before anything is noted or added to the root: "250" sleeps for 250,000
  // microseconds.
  if (const char* delay = std::getenv("KELBO_TEST_ENTRY_DELAY_MS")) {
    g_usleep(static_cast<gulong>(std::atoi(delay)) * 1000);
  }
  std::string args;
  // The separator goes in only once args holds text: "a" and "b" become "a|b", and no arguments
  // leave "args=".
  for (const auto& a : context.args) args += (args.empty() ? "" : "|") + a;
  Note("args=" + args);
  std::string names;
  for (const auto& n : context.plugins->Names()) names += (names.empty() ? "" : ",") + n;
  Note("plugins=" + names);
  Note(std::string("app-id=") +
       (context.application ? g_application_get_application_id(G_APPLICATION(context.application))
                            : "-"));

  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(OnDraw), nullptr);
  gtk_widget_show(area);
  gtk_container_add(context.root, area);

  // Without this plugin there is neither an "initial=" line nor any event line.
  if (auto events = context.plugins->Get<kelbo::plugins::ApplicationEvents>()) {
    Note("initial=" + events->InitialLink().value_or("-"));
    events->Listen([](const kelbo::plugins::ApplicationEvent& e) {
      std::string line =
          e.kind == kelbo::plugins::ApplicationEvent::Kind::kOpen ? "open" : "command-line";
      // An open event with the values a and b is noted as "open a b".
      for (const auto& v : e.values) line += " " + v;
      Note(line);
    });
  }
  Note("entry-done");
  return 0;
}
