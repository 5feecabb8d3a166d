/*
 * Provides time in two forms, one driven by GLib timeouts and one moved by hand, and builds timers
 * and cancellable waits on top. A process-wide slot holds the real clock and an optional override;
 * a timer takes whichever is current when it starts and keeps a weak reference to it. The clock
 * owns the callback and knows whether an id is pending, so a timer handle is just that reference
 * plus an id. Callbacks on either clock run behind the same exception guard.
 */
#include "kelbo/toolkit/clock.h"

#include <glib.h>

#include <set>

#include "kelbo/toolkit/loop.h"

namespace kelbo::toolkit {
namespace {

// An exception must not unwind through GLib's C frames, nor leave advance() halfway with its clock
// short of the target.
void fireGuarded(const std::function<void()>& fire) {
  try {
    fire();
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

class RealAppClock : public AppClock, public std::enable_shared_from_this<RealAppClock> {
 public:
  WallTime now() const override { return WallTime(std::chrono::microseconds(g_get_real_time())); }
  Duration monotonic() const override { return Duration(g_get_monotonic_time()); }

  TimerId schedule(Duration delay, bool periodic, std::function<void()> fire) override {
    auto data = std::make_unique<Source>();
    data->clock = weak_from_this();
    data->fire = std::move(fire);
    data->periodic = periodic;
    Source* raw = data.get();
    // GLib timeouts count whole milliseconds; round up so a timer never fires early.
    const guint id = g_timeout_add_full(G_PRIORITY_DEFAULT, toMs(delay), &RealAppClock::dispatch,
                                        data.release(), &RealAppClock::destroy);
    // The id exists only after GLib has taken ownership of the data, hence the raw pointer;
    // dispatch() uses it to look the timer up in pending_.
    raw->id = id;
    pending_.insert(id);
    return id;
  }

  void cancel(TimerId id) override {
    // Ids that have fired or were cancelled before are no longer in pending_, so they do not reach
    // g_source_remove, which complains about unknown ids.
    if (pending_.erase(id)) g_source_remove(static_cast<guint>(id));
  }
  bool isPending(TimerId id) const override { return pending_.count(id) != 0; }

 private:
  struct Source {
    std::weak_ptr<RealAppClock> clock;
    std::function<void()> fire;
    guint id = 0;
    bool periodic = false;
  };

  // 1 us becomes 1 ms, 1500 us becomes 2 ms and 2000 us stays 2 ms.
  static guint toMs(Duration d) {
    if (d.count() <= 0) return 0;
    return static_cast<guint>((d.count() + 999) / 1000);
  }

  static gboolean dispatch(gpointer p) {
    auto* s = static_cast<Source*>(p);
    auto clock = s->clock.lock();
    auto fire = s->fire;  // the callback may cancel its own timer
    if (!s->periodic) {
      // Erased before the callback runs, so inside it the timer already reads as inactive and
      // cancelling it does nothing.
      if (clock) clock->pending_.erase(s->id);
      fireGuarded(fire);
      return G_SOURCE_REMOVE;
    }
    fireGuarded(fire);
    // Looked up after the callback, which may have cancelled this timer.
    return clock && clock->pending_.count(s->id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  static void destroy(gpointer p) { std::unique_ptr<Source> owned(static_cast<Source*>(p)); }

  std::set<TimerId> pending_;
};

struct ClockSlot {
  std::shared_ptr<AppClock> real = std::make_shared<RealAppClock>();
  std::shared_ptr<AppClock> current;
};

// A function-local static is built on first use, so the slot also works during static
// initialisation.
ClockSlot& slot() {
  static ClockSlot s;
  return s;
}

}  // namespace

std::shared_ptr<AppClock> realClock() { return slot().real; }

std::shared_ptr<AppClock> AppClock::current() {
  auto& s = slot();
  return s.current ? s.current : s.real;
}

std::shared_ptr<AppClock> AppClock::setCurrent(std::shared_ptr<AppClock> clock) {
  auto previous = current();
  slot().current = std::move(clock);
  return previous;
}

FakeAppClock::FakeAppClock(WallTime start) : wall_(start) {}

FakeAppClock::~FakeAppClock() {
  // Dropping the callbacks drops what they hold (completers among them), so waits on this
  // clock end as abandoned instead of hanging.
  auto timers = std::move(timers_);
  // Emptied before the callbacks are destroyed, so whatever their destruction sets off meets an
  // empty map.
  timers_.clear();
}

AppClock::TimerId FakeAppClock::schedule(Duration delay, bool periodic,
                                         std::function<void()> fire) {
  if (delay.count() < 0) delay = Duration(0);
  // A periodic timer of period zero would fire for ever within one advance().
  if (periodic && delay.count() == 0) delay = Duration(1);
  const TimerId id = next_id_++;
  // The sequence number lets timers with equal due times coexist in the map. A stored period of
  // zero marks a one-shot.
  timers_.emplace(std::make_pair(mono_ + delay, next_seq_++),
                  Entry{id, periodic ? delay : Duration(0), std::move(fire)});
  return id;
}

void FakeAppClock::cancel(TimerId id) {
  std::erase_if(timers_, [id](const auto& t) { return t.second.id == id; });
}

bool FakeAppClock::isPending(TimerId id) const {
  for (const auto& t : timers_) {
    if (t.second.id == id) return true;
  }
  return false;
}

// With a 2 s timer, advance(7s) fires at 2, 4 and 6 s, requeues it for 8 s and stops at 7 s.
// Timers created by callbacks fire in the same call if they fall due by the target.
void FakeAppClock::advance(Duration d) {
  const Duration target = mono_ + d;
  drainLoop();
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto node = timers_.extract(timers_.begin());
    const Duration due = node.key().first;
    Entry entry = std::move(node.mapped());
    // Wall time moves by the same step instead of being set, which keeps any offset made by
    // jumpWall().
    jumpWall(due - mono_);
    mono_ = due;
    // Copied because the entry is moved back into the map below. A periodic timer is requeued
    // before it fires, so its callback can cancel the next round.
    auto fire = entry.fire;
    if (entry.period.count() > 0) {
      timers_.emplace(std::make_pair(due + entry.period, next_seq_++), std::move(entry));
    }
    fireGuarded(fire);
    drainLoop();
  }
  jumpWall(target - mono_);
  mono_ = target;
  drainLoop();
}

ScopedFakeClock::ScopedFakeClock(AppClock::WallTime start)
    : clock_(std::make_shared<FakeAppClock>(start)), previous_(AppClock::setCurrent(clock_)) {}

ScopedFakeClock::~ScopedFakeClock() {
  // The override goes first, so code resumed by the drain below starts its timers on the restored
  // clock.
  AppClock::setCurrent(previous_ == realClock() ? nullptr : previous_);
  clock_.reset();
  drainLoop();
}

Timer Timer::oneShot(Duration d, std::function<void()> fire) {
  Timer t;
  auto clock = AppClock::current();
  t.clock_ = clock;
  t.id_ = clock->schedule(d, false, std::move(fire));
  return t;
}

Timer Timer::periodic(Duration period, std::function<void()> fire) {
  Timer t;
  auto clock = AppClock::current();
  t.clock_ = clock;
  t.id_ = clock->schedule(period, true, std::move(fire));
  return t;
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    // The timer held so far is cancelled before its id is overwritten; otherwise it would run on
    // with no handle to stop it.
    cancel();
    clock_ = std::move(o.clock_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Timer::cancel() {
  if (id_ == 0) return;
  if (auto c = clock_.lock()) c->cancel(id_);
  id_ = 0;
}

bool Timer::isActive() const {
  if (id_ == 0) return false;
  auto c = clock_.lock();
  return c && c->isPending(id_);
}

Future<void> delay(Duration d, std::optional<CancelToken> token) {
  // The clock holds this through the timer's callback, so dropping the returned future does not
  // end the wait early.
  struct Op {
    Completer<void> done;
    Timer timer;
    CancelRegistration onCancel;
  };
  auto op = std::make_shared<Op>();
  if (token && token->isCancelled()) {
    op->done.completeError(CancelledException(token->reason()));
    return op->done.future();
  }
  // The timer's callback holds the operation; the cancel callback only looks at it, so no
  // cycle keeps it alive once the timer is gone.
  op->timer = Timer::oneShot(d, [op] {
    // Withdraws the cancel callback first, since the wait has already succeeded.
    op->onCancel.reset();
    op->done.complete();
  });
  if (token) {
    op->onCancel = token->onCancel([weak = std::weak_ptr<Op>(op), t = *token] {
      if (auto op = weak.lock()) {
        op->done.completeError(CancelledException(t.reason()));
        op->timer.cancel();  // drops the timer's hold on the operation
      }
    });
  }
  return op->done.future();
}

}  // namespace kelbo::toolkit
