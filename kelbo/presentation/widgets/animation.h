// Animations on a widget's frame clock. A ticker runs only while its widget is mapped: hiding
// the widget (or its window) stops the ticks, showing it again resumes them where they were.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "kelbo/presentation/widgets/widget_math.h"

namespace kelbo::app::ui {

// A tick callback on `widget`'s frame clock, registered only while the widget is mapped and
// the ticker is started.
class FrameTicker {
 public:
  // Called once per frame with the frame time in microseconds; answer false to stop.
  using Callback = std::function<bool(std::int64_t frameTimeUs)>;
  // After a tick: how long, in microseconds, until the next tick is wanted. A slow animation
  // answers more than a frame, and the ticker then sleeps on a timer instead of waking the
  // frame clock (and the process) at the display's rate.
  using Pace = std::function<std::int64_t()>;

  FrameTicker(Gtk::Widget& widget, Callback callback);
  ~FrameTicker();
  FrameTicker(const FrameTicker&) = delete;
  FrameTicker& operator=(const FrameTicker&) = delete;

  void start();
  void stop();
  void setPace(Pace pace) { pace_ = std::move(pace); }
  // Started (it may be waiting for its widget to be mapped).
  bool started() const { return started_; }
  // Running on the frame clock right now: a tick callback is registered, or a paced ticker
  // waits for its next tick.
  bool ticking() const { return tick_id_ != 0 || sleep_id_ != 0; }

 private:
  static gboolean onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
  static gboolean onWake(gpointer self);
  void attach();
  void detach();

  Gtk::Widget& widget_;
  Callback callback_;
  Pace pace_;
  bool started_ = false;
  guint tick_id_ = 0;
  guint sleep_id_ = 0;
  sigc::connection map_;
  sigc::connection unmap_;
};

// A value running from 0 to 1 over a duration, once forward or backward, or repeating.
class AnimationController {
 public:
  AnimationController(Gtk::Widget& widget, std::chrono::milliseconds duration);
  ~AnimationController() { unmap_.disconnect(); }
  AnimationController(const AnimationController&) = delete;
  AnimationController& operator=(const AnimationController&) = delete;

  double value() const { return value_; }
  void setValue(double v);
  void forward();
  void reverse();
  // Runs for ever: 0 to 1 again and again, or back and forth when `reverse`.
  void repeat(bool reverse);
  void stop();
  bool isAnimating() const { return ticker_.started(); }
  bool isTicking() const { return ticker_.ticking(); }
  void setPace(FrameTicker::Pace pace) { ticker_.setPace(std::move(pace)); }
  std::chrono::milliseconds duration() const { return duration_; }

  // After each change of the value (widgets queue their draw here).
  std::function<void()> onTick;
  // When a forward or reverse run reaches its end.
  std::function<void()> onCompleted;

 private:
  enum class Mode { forward, reverse, repeat, repeatReverse };
  bool tick(std::int64_t now);
  void run(Mode mode);

  std::chrono::milliseconds duration_;
  double value_ = 0;
  Mode mode_ = Mode::forward;
  bool backward_ = false;  // current direction of a back-and-forth repeat
  double run_from_ = 0;
  std::int64_t run_start_ = -1;  // set by the first tick of a run or after a pause
  FrameTicker ticker_;
  sigc::connection unmap_;
};

// A value that eases to each new target over a fixed duration (press scale, toggle knob).
class ImplicitValue {
 public:
  ImplicitValue(Gtk::Widget& widget, std::chrono::milliseconds duration, Curve curve,
                double initial);

  double value() const;
  double target() const { return to_; }
  void setTarget(double target, bool animate = true);
  bool isAnimating() const { return controller_.isAnimating(); }

 private:
  Gtk::Widget& widget_;
  Curve curve_;
  double from_;
  double to_;
  AnimationController controller_;
};

}  // namespace kelbo::app::ui
