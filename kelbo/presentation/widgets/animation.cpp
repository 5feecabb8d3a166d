/*
 * Drives widget animations from GTK's frame clock. FrameTicker adds and removes the tick callback
 * as its widget is mapped and unmapped, and passes frame times to AnimationController, which turns
 * them into a value from 0 to 1. ImplicitValue runs such a controller for a new target and eases
 * from the old value to it. The flag started_ records the wish to run and outlives an unmap, while
 * tick_id_ and sleep_id_ tell what is registered right now.
 */
#include "kelbo/presentation/widgets/animation.h"

#include <algorithm>
#include <cmath>

#include "kelbo/toolkit/loop.h"

namespace kelbo::app::ui {

FrameTicker::FrameTicker(Gtk::Widget& widget, Callback callback)
    : widget_(widget), callback_(std::move(callback)) {
  map_ = widget_.signal_map().connect([this] {
    if (started_) attach();
  });
  unmap_ = widget_.signal_unmap().connect([this] { detach(); });
}

// The tick and timer callbacks hold a raw pointer to this object, so both are removed before it
// goes.
FrameTicker::~FrameTicker() {
  map_.disconnect();
  unmap_.disconnect();
  detach();
}

void FrameTicker::start() {
  started_ = true;
  if (widget_.get_mapped()) attach();
}

void FrameTicker::stop() {
  started_ = false;
  detach();
}

void FrameTicker::attach() {
  if (tick_id_ != 0) return;
  tick_id_ = gtk_widget_add_tick_callback(widget_.gobj(), &FrameTicker::onTick, this, nullptr);
}

void FrameTicker::detach() {
  if (sleep_id_ != 0) {
    g_source_remove(sleep_id_);
    sleep_id_ = 0;
  }
  if (tick_id_ == 0) return;
  gtk_widget_remove_tick_callback(widget_.gobj(), tick_id_);
  tick_id_ = 0;
}

gboolean FrameTicker::onWake(gpointer data) {
  auto* self = static_cast<FrameTicker*>(data);
  // GLib drops this source on return, so its id is forgotten first; detach() would otherwise
  // remove a source that is gone.
  self->sleep_id_ = 0;
  if (self->started_ && self->widget_.get_mapped()) self->attach();
  return G_SOURCE_REMOVE;
}

gboolean FrameTicker::onTick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<FrameTicker*>(data);
  bool more = false;
  try {
    more = self->callback_(gdk_frame_clock_get_frame_time(clock));
  } catch (...) {
    // Nothing may unwind through GTK's C frames. The animation stops rather than reporting
    // the same failure sixty times a second.
    toolkit::reportFrameworkError(std::current_exception());
    more = false;
  }
  if (!more) {
    // Returning G_SOURCE_REMOVE drops the callback; forget its id so that start() adds anew.
    self->tick_id_ = 0;
    self->started_ = false;
    return G_SOURCE_REMOVE;
  }
  // A wait longer than a couple of frames is slept on a timer, so that the frame clock (and
  // with it the whole process) stays idle in between.
  constexpr std::int64_t kShortestSleepUs = 34000;
  // Without a pace the ticker stays on the frame clock. A pace of 100000 µs sleeps 100 ms; one of
  // 20000 µs is below the limit and simply waits for the next frame.
  const std::int64_t wait = self->pace_ ? self->pace_() : 0;
  if (wait >= kShortestSleepUs) {
    self->tick_id_ = 0;
    self->sleep_id_ = g_timeout_add(static_cast<guint>(wait / 1000), &FrameTicker::onWake, self);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

AnimationController::AnimationController(Gtk::Widget& widget, std::chrono::milliseconds duration)
    : duration_(duration), ticker_(widget, [this](std::int64_t now) { return tick(now); }) {
  unmap_ = widget.signal_unmap().connect([this] {
    // Resume from the current value when shown again instead of jumping ahead.
    run_from_ = value_;
    run_start_ = -1;
  });
}

void AnimationController::setValue(double v) {
  value_ = std::clamp(v, 0.0, 1.0);
  run_from_ = value_;
  run_start_ = -1;
  if (onTick) onTick();
}

void AnimationController::run(Mode mode) {
  mode_ = mode;
  run_from_ = value_;
  // Left for the first tick to fill in, as only there is the frame time known.
  run_start_ = -1;
  ticker_.start();
}

void AnimationController::forward() { run(Mode::forward); }
void AnimationController::reverse() { run(Mode::reverse); }

void AnimationController::repeat(bool reverse) {
  backward_ = false;
  run(reverse ? Mode::repeatReverse : Mode::repeat);
}

void AnimationController::stop() { ticker_.stop(); }

bool AnimationController::tick(std::int64_t now) {
  // In microseconds like the frame time, and at least 1 so that a zero duration never divides by
  // zero.
  const double span = std::max<double>(1, static_cast<double>(duration_.count()) * 1000.0);
  if (run_start_ < 0) {
    // Place the run's start so that the value continues from where it stands.
    double done = 0;
    switch (mode_) {
      case Mode::forward:
      case Mode::repeat:
        done = run_from_;
        break;
      case Mode::reverse:
        done = 1 - run_from_;
        break;
      case Mode::repeatReverse:
        done = backward_ ? 1 - run_from_ : run_from_;
        break;
    }
    // Reversing from 0.25 over 200 ms: done is 0.75, so the start lies 150000 µs back and this
    // tick yields 0.25 again.
    run_start_ = now - static_cast<std::int64_t>(done * span);
  }
  const double elapsed = static_cast<double>(now - run_start_) / span;
  bool more = true;
  switch (mode_) {
    case Mode::forward:
      value_ = std::min(1.0, elapsed);
      more = value_ < 1.0;
      break;
    case Mode::reverse:
      value_ = std::max(0.0, 1.0 - elapsed);
      more = value_ > 0.0;
      break;
    case Mode::repeat:
      value_ = elapsed - std::floor(elapsed);
      break;
    case Mode::repeatReverse: {
      // Even laps go up, odd laps come down.
      const double lap = std::floor(elapsed);
      const double within = elapsed - lap;
      // At elapsed 1.25 the lap is 1 and within is 0.25, so the value is 0.75 on its way down; at
      // 2.25 it is 0.25 going up.
      const bool odd = static_cast<std::int64_t>(lap) % 2 != 0;
      backward_ = odd;
      value_ = odd ? 1 - within : within;
      break;
    }
  }
  if (onTick) onTick();
  if (!more) {
    run_from_ = value_;
    run_start_ = -1;
    if (onCompleted) onCompleted();
  }
  return more;
}

ImplicitValue::ImplicitValue(Gtk::Widget& widget, std::chrono::milliseconds duration, Curve curve,
                             double initial)
    : widget_(widget), curve_(curve), from_(initial), to_(initial), controller_(widget, duration) {
  controller_.setValue(1);
  controller_.onTick = [this] { widget_.queue_draw(); };
}

double ImplicitValue::value() const {
  return lerp(from_, to_, applyCurve(curve_, controller_.value()));
}

void ImplicitValue::setTarget(double target, bool animate) {
  if (target == to_) return;
  // Read before to_ changes, as value() depends on it: a move interrupted at 0.4 goes on from 0.4.
  from_ = value();
  to_ = target;
  // An unmapped widget gets no ticks, so the value goes straight to its target.
  if (!animate || !widget_.get_mapped()) {
    controller_.stop();
    from_ = to_;
    controller_.setValue(1);
    return;
  }
  // A run starts from the current value; left at 1, forward() would finish on its first tick.
  controller_.setValue(0);
  controller_.forward();
}

}  // namespace kelbo::app::ui
