/*
 * Turns the application's "open" and "command-line" signals into events for C++ listeners. The C
 * callbacks copy GLib's data into an event and pass it to Raise, which delivers it at once or
 * queues it. Listen schedules one idle callback to empty the queue, and replay_source_ is non-zero
 * while that callback is due. Nothing is locked, so calls and signals belong on the main loop's
 * thread.
 */
#include "plugins/gtk/gtk_plugin.h"

#include <deque>
#include <exception>
#include <map>
#include <utility>

namespace kelbo::plugins {
namespace {

class GtkApplicationEvents final : public ApplicationEvents {
 public:
  explicit GtkApplicationEvents(GApplication* application)
      : application_(G_APPLICATION(g_object_ref(application))) {
    // Both handlers hold a bare pointer to this object, which is why the destructor has to
    // disconnect them.
    open_handler_ = g_signal_connect(application_, "open", G_CALLBACK(&OnOpen), this);
    command_line_handler_ =
        g_signal_connect(application_, "command-line", G_CALLBACK(&OnCommandLine), this);
  }

  ~GtkApplicationEvents() override {
    g_signal_handler_disconnect(application_, open_handler_);
    g_signal_handler_disconnect(application_, command_line_handler_);
    // A replay still due would otherwise run on a destroyed object.
    if (replay_source_ != 0) g_source_remove(replay_source_);
    g_object_unref(application_);
  }

  // A copy would hold the same handler ids and disconnect them a second time.
  GtkApplicationEvents(const GtkApplicationEvents&) = delete;
  GtkApplicationEvents& operator=(const GtkApplicationEvents&) = delete;

  std::optional<std::string> InitialLink() const override { return initial_link_; }

  int Listen(Listener listener) override {
    const int id = next_id_++;
    listeners_.emplace(id, std::move(listener));
    // Deferring the replay lets the caller receive its id before its listener first runs. Further
    // calls in the same turn share the one scheduled source.
    if (!pending_.empty() && replay_source_ == 0) {
      replay_source_ = g_idle_add(&Replay, this);
    }
    return id;
  }

  void Unlisten(int id) override { listeners_.erase(id); }

 private:
  void Raise(ApplicationEvent event) {
    // While a replay is due, new events must queue behind the older ones. With A waiting and a
    // listener just added, a B raised now is appended, and the replay delivers A, then B.
    if (listeners_.empty() || replay_source_ != 0) {
      // Set at most once, and only while nobody listens; an "open" event without links does not
      // count.
      if (!initial_link_ && event.kind == ApplicationEvent::Kind::kOpen && listeners_.empty() &&
          !event.values.empty()) {
        initial_link_ = event.values.front();
      }
      pending_.push_back(std::move(event));
      return;
    }
    Deliver(event);
  }

  void Deliver(const ApplicationEvent& event) {
    // A listener may unsubscribe itself or others while running: walk a snapshot of the ids.
    std::vector<int> ids;
    ids.reserve(listeners_.size());
    // The map is sorted by id and ids only grow, so this is subscription order. A listener added
    // during delivery is not in the snapshot and misses this event.
    for (const auto& [id, _] : listeners_) ids.push_back(id);
    for (int id : ids) {
      auto it = listeners_.find(id);
      if (it == listeners_.end()) continue;
      // The copy keeps the callable alive if the listener removes itself while running.
      Listener listener = it->second;
      try {
        listener(event);
      } catch (const std::exception& e) {
        // Exceptions must not unwind through GLib's C frames.
        g_warning("GtkPlugin: a listener failed: %s", e.what());
      } catch (...) {
        g_warning("GtkPlugin: a listener failed");
      }
    }
  }

  static gboolean Replay(gpointer data) {
    auto* self = static_cast<GtkApplicationEvents*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id must not stay behind for the
    // destructor to remove.
    self->replay_source_ = 0;
    // If the last listener leaves midway, the remaining events stay queued until the next Listen.
    while (!self->pending_.empty() && !self->listeners_.empty()) {
      ApplicationEvent event = std::move(self->pending_.front());
      self->pending_.pop_front();
      self->Deliver(event);
    }
    return G_SOURCE_REMOVE;
  }

  static void OnOpen(GApplication*, GFile** files, gint n_files, gchar*, gpointer data) {
    ApplicationEvent event{ApplicationEvent::Kind::kOpen, {}};
    for (gint i = 0; i < n_files; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      if (uri != nullptr) event.values.emplace_back(uri);
      g_free(uri);
    }
    static_cast<GtkApplicationEvents*>(data)->Raise(std::move(event));
  }

  static gint OnCommandLine(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    ApplicationEvent event{ApplicationEvent::Kind::kCommandLine, {}};
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    for (gint i = 1; i < argc; ++i) event.values.emplace_back(argv[i]);
    g_strfreev(argv);
    static_cast<GtkApplicationEvents*>(data)->Raise(std::move(event));
    // GLib takes this value as the exit status of the command line.
    return 0;
  }

  GApplication* application_;
  gulong open_handler_ = 0;
  gulong command_line_handler_ = 0;
  guint replay_source_ = 0;
  int next_id_ = 1;
  std::map<int, Listener> listeners_;
  std::deque<ApplicationEvent> pending_;
  std::optional<std::string> initial_link_;
};

}  // namespace

std::shared_ptr<ApplicationEvents> MakeApplicationEvents(GApplication* application) {
  return std::make_shared<GtkApplicationEvents>(application);
}

void RegisterGtkPlugin(ui_engine::PluginRegistrar& registrar) {
  GtkApplication* application = registrar.application();
  if (application == nullptr) {
    g_warning("GtkPlugin: the view has no application; link events are not available");
    return;
  }
  registrar.Register(MakeApplicationEvents(G_APPLICATION(application)));
}

}  // namespace kelbo::plugins
