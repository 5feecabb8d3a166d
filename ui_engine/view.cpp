#include "ui_engine/view.h"

#include <dlfcn.h>

#include <new>
#include <string>

#include "ui_engine/app_entry.h"
#include "ui_engine/plugin_registrar.h"

namespace {

// Size of the off-screen stage when the toplevel has no default size.
constexpr int kFallbackStageWidth = 480;
constexpr int kFallbackStageHeight = 860;

struct ViewState {
  explicit ViewState(GtkWidget* view) : registry(view) {}

  KelboProject* project = nullptr;
  GdkRGBA background{0, 0, 0, 1};
  kelbo::ui_engine::ViewPluginRegistry registry;
  kelbo::ui_engine::AppContext context;
  kelbo::ui_engine::AppEntry entry = nullptr;

  bool started = false;
  bool root_painted = false;
  bool first_frame = false;
  GtkWidget* root = nullptr;   // owned by the stage, later by the view
  GtkWidget* stage = nullptr;  // off-screen window for the first frame; owned here
  GdkFrameClock* stage_clock = nullptr;
  gulong after_paint_handler = 0;
  gulong root_draw_handler = 0;
  guint entry_source = 0;
  guint adopt_source = 0;
};

enum { kSignalFirstFrame, kSignalCount };
guint view_signals[kSignalCount];

}  // namespace

struct _KelboView {
  GtkBin parent_instance;
  ViewState* state;  // constructed in place in the instance-private block
};

using KelboViewPrivate = ViewState;

G_DEFINE_TYPE_WITH_PRIVATE(KelboView, kelbo_view, GTK_TYPE_BIN)

namespace {

void StopStage(ViewState& s) {
  if (s.after_paint_handler != 0 && s.stage_clock != nullptr) {
    g_signal_handler_disconnect(s.stage_clock, s.after_paint_handler);
  }
  s.after_paint_handler = 0;
  g_clear_object(&s.stage_clock);
  if (s.root_draw_handler != 0 && s.root != nullptr) {
    g_signal_handler_disconnect(s.root, s.root_draw_handler);
  }
  s.root_draw_handler = 0;
}

// Moves the painted tree from the stage into the view and tells the world.
gboolean AdoptRoot(gpointer data) {
  KelboView* self = KELBO_VIEW(data);
  ViewState& s = *self->state;
  s.adopt_source = 0;
  StopStage(s);
  g_object_ref(s.root);
  gtk_container_remove(GTK_CONTAINER(s.stage), s.root);
  gtk_container_add(GTK_CONTAINER(self), s.root);
  g_object_unref(s.root);
  gtk_widget_destroy(s.stage);
  s.stage = nullptr;
  s.first_frame = true;
  g_signal_emit(self, view_signals[kSignalFirstFrame], 0);
  return G_SOURCE_REMOVE;
}

gboolean OnRootDraw(GtkWidget*, cairo_t*, gpointer data) {
  KELBO_VIEW(data)->state->root_painted = true;
  return FALSE;
}

// A frame counts once the application's tree has been drawn in it and the frame is complete.
void OnStageAfterPaint(GdkFrameClock*, gpointer data) {
  KelboView* self = KELBO_VIEW(data);
  ViewState& s = *self->state;
  if (!s.root_painted || s.adopt_source != 0) return;
  // Reparenting inside the stage's own paint cycle would unrealize it mid-frame.
  s.adopt_source = g_idle_add_full(G_PRIORITY_HIGH_IDLE, AdoptRoot, self, nullptr);
}

void LoadApplication(ViewState& s) {
  const std::string& path = kelbo::ui_engine::ProjectAppLibraryPath(s.project);
  // The library stays loaded for the life of the process: its widgets' code must outlive them.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps dlerror's text per thread
    g_warning("ui_engine: cannot load the application %s: %s", path.c_str(), dlerror());
    return;
  }
  void* symbol = dlsym(handle, kelbo::ui_engine::kAppEntrySymbol);
  if (symbol == nullptr) {
    g_warning("ui_engine: %s has no entry %s", path.c_str(), kelbo::ui_engine::kAppEntrySymbol);
    return;
  }
  s.entry = reinterpret_cast<kelbo::ui_engine::AppEntry>(symbol);
}

gboolean RunEntry(gpointer data) {
  KelboView* self = KELBO_VIEW(data);
  ViewState& s = *self->state;
  s.entry_source = 0;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(self));
  s.context.application =
      GTK_IS_WINDOW(top) ? gtk_window_get_application(GTK_WINDOW(top)) : nullptr;
  if (s.entry != nullptr) {
    const int status = s.entry(s.context);
    if (status != 0) g_warning("ui_engine: the application's entry failed with status %d", status);
  }

  gtk_widget_show(s.root);
  s.root_draw_handler = g_signal_connect_after(s.root, "draw", G_CALLBACK(OnRootDraw), self);
  gtk_widget_show(s.stage);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(s.stage);
  if (clock == nullptr) {
    // No frame clock means no display to paint on; the tree goes straight into the view.
    s.adopt_source = g_idle_add_full(G_PRIORITY_HIGH_IDLE, AdoptRoot, self, nullptr);
    return G_SOURCE_REMOVE;
  }
  s.stage_clock = GDK_FRAME_CLOCK(g_object_ref(clock));
  s.after_paint_handler =
      g_signal_connect(clock, "after-paint", G_CALLBACK(OnStageAfterPaint), self);
  gtk_widget_queue_draw(s.stage);
  return G_SOURCE_REMOVE;
}

void Start(KelboView* self) {
  ViewState& s = *self->state;
  s.started = true;

  int width = -1;
  int height = -1;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(self));
  if (GTK_IS_WINDOW(top)) gtk_window_get_default_size(GTK_WINDOW(top), &width, &height);
  if (width <= 0) width = kFallbackStageWidth;
  if (height <= 0) height = kFallbackStageHeight;

  s.root = gtk_overlay_new();
  s.stage = gtk_offscreen_window_new();
  g_object_ref_sink(s.stage);
  gtk_window_set_default_size(GTK_WINDOW(s.stage), width, height);
  gtk_container_add(GTK_CONTAINER(s.stage), s.root);

  s.context.root = GTK_CONTAINER(s.root);
  s.context.args = kelbo::ui_engine::ProjectEntrypointArguments(s.project);
  s.context.assets_dir = kelbo::ui_engine::ProjectAssetsPath(s.project);
  s.context.plugins = &s.registry;
  LoadApplication(s);
  // The entry runs on the next turn of the loop, after the launcher has registered its plug-ins.
  s.entry_source = g_idle_add(RunEntry, self);
}

}  // namespace

static void kelbo_view_realize(GtkWidget* widget) {
  GTK_WIDGET_CLASS(kelbo_view_parent_class)->realize(widget);
  KelboView* self = KELBO_VIEW(widget);
  if (!self->state->started) Start(self);
}

// The background fills the view's own box and nothing more: around it, a window that draws its
// own title bar keeps the margin where its shadow goes, which must stay see-through.
static gboolean kelbo_view_draw(GtkWidget* widget, cairo_t* cr) {
  KelboView* self = KELBO_VIEW(widget);
  gdk_cairo_set_source_rgba(cr, &self->state->background);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget),
                  gtk_widget_get_allocated_height(widget));
  cairo_fill(cr);
  return GTK_WIDGET_CLASS(kelbo_view_parent_class)->draw(widget, cr);
}

static void kelbo_view_size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child != nullptr && gtk_widget_get_visible(child)) {
    gtk_widget_size_allocate(child, allocation);
  }
  // What the application draws stays inside the view, whatever its widgets claim to reach: GTK
  // unites the children's areas into their parents' and counts a widget of no size as a point
  // at its origin, so one of them at (0, 0) would stretch the area over the window's title bar
  // and shadow, and everything drawn there would cover them.
  gtk_widget_set_clip(widget, allocation);
}

// The view holds the keyboard focus until the application's widgets are there; from then on the
// focus moves through them (Tab, arrows) and wraps round at the ends, as in any GTK window,
// instead of stopping at the view, which shows nothing of its own.
static gboolean kelbo_view_focus(GtkWidget* widget, GtkDirectionType direction) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child != nullptr && gtk_widget_get_visible(child)) {
    return gtk_widget_child_focus(child, direction);
  }
  return GTK_WIDGET_CLASS(kelbo_view_parent_class)->focus(widget, direction);
}

static void kelbo_view_dispose(GObject* object) {
  ViewState& s = *KELBO_VIEW(object)->state;
  if (s.entry_source != 0) g_source_remove(s.entry_source);
  if (s.adopt_source != 0) g_source_remove(s.adopt_source);
  s.entry_source = s.adopt_source = 0;
  StopStage(s);
  if (s.stage != nullptr) {
    gtk_widget_destroy(s.stage);
    g_clear_object(&s.stage);
  }
  g_clear_object(&s.project);
  G_OBJECT_CLASS(kelbo_view_parent_class)->dispose(object);
}

static void kelbo_view_finalize(GObject* object) {
  KELBO_VIEW(object)->state->~ViewState();
  G_OBJECT_CLASS(kelbo_view_parent_class)->finalize(object);
}

static void kelbo_view_class_init(KelboViewClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = kelbo_view_dispose;
  object_class->finalize = kelbo_view_finalize;
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->realize = kelbo_view_realize;
  widget_class->draw = kelbo_view_draw;
  widget_class->size_allocate = kelbo_view_size_allocate;
  widget_class->focus = kelbo_view_focus;
  view_signals[kSignalFirstFrame] =
      g_signal_new("first-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 0);
}

static void kelbo_view_init(KelboView* self) {
  void* storage = kelbo_view_get_instance_private(self);
  self->state = ::new (storage) ViewState(GTK_WIDGET(self));
  gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

KelboView* kelbo_view_new(KelboProject* project) {
  g_return_val_if_fail(KELBO_IS_PROJECT(project), nullptr);
  auto* self = KELBO_VIEW(g_object_new(kelbo_view_get_type(), nullptr));
  self->state->project = KELBO_PROJECT(g_object_ref(project));
  return self;
}

void kelbo_view_set_background_color(KelboView* self, const GdkRGBA* color) {
  g_return_if_fail(KELBO_IS_VIEW(self) && color != nullptr);
  self->state->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(self));
}

gboolean kelbo_view_has_first_frame(KelboView* self) {
  g_return_val_if_fail(KELBO_IS_VIEW(self), FALSE);
  return self->state->first_frame;
}

namespace kelbo::ui_engine {

ViewPluginRegistry* ViewGetRegistry(KelboView* view) { return &view->state->registry; }

}  // namespace kelbo::ui_engine
