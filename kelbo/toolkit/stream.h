// Broadcast streams: a controller adds events; every listener present when an event is added
// receives it, listeners in the order they subscribed, events in the order they were added.
// Delivery is asynchronous by default (each event from a task on the main loop, after the
// adding code has finished); a synchronous controller delivers inside add().
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::toolkit {

// A listener's handle; destroying it (or cancel()) stops delivery at once, including events
// already queued for it.
class StreamSubscription {
 public:
  StreamSubscription() = default;
  explicit StreamSubscription(std::function<void()> canceller) : cancel_(std::move(canceller)) {}
  // The exchange leaves the source empty, so its destructor does not cancel the subscription that
  // has just moved here.
  StreamSubscription(StreamSubscription&& o) noexcept : cancel_(std::exchange(o.cancel_, {})) {}
  // The subscription held so far is cancelled before the new one is taken over. Without the self
  // check, assigning a handle to itself would end its own subscription.
  StreamSubscription& operator=(StreamSubscription&& o) noexcept {
    if (this != &o) {
      cancel();
      cancel_ = std::exchange(o.cancel_, {});
    }
    return *this;
  }
  StreamSubscription(const StreamSubscription&) = delete;
  StreamSubscription& operator=(const StreamSubscription&) = delete;
  ~StreamSubscription() { cancel(); }

  // The handle is emptied before the canceller runs, so a second cancel(), or one made from inside
  // the canceller, finds nothing to do.
  void cancel() {
    if (auto c = std::exchange(cancel_, {})) c();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

namespace detail {

// The state shared by a controller and its streams. add(), addError() and close() all go through
// push(), which notes the ids of the current listeners and then delivers directly or queues the
// event for drain(). Ids start at 1 and are not reused, so an old id cannot hit a newer listener.
template <class T>
class StreamCore : public std::enable_shared_from_this<StreamCore<T>> {
 public:
  using Id = std::uint64_t;
  struct Listener {
    Id id;
    std::function<void(const T&)> onData;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
  };

  explicit StreamCore(bool sync) : sync_(sync) {}

  StreamSubscription listen(Listener l) {
    l.id = next_id_++;
    const Id id = l.id;
    const bool first = listeners_.empty();
    if (closed_) {
      // A late listener of a closed stream only hears that it is done.
      auto done = std::move(l.onDone);
      // Posted for synchronous controllers too, so onDone does not run inside listen(). The handle
      // returned is inactive and cannot call this off.
      if (done) post([done] { done(); });
      return {};
    }
    // The listener is stored before the hook runs, so an event that the hook adds already reaches
    // it.
    listeners_.push_back(std::move(l));
    if (first && onListen_) onListen_();
    // The weak pointer keeps a subscription from prolonging the life of the core, and cancelling
    // after the core is gone does nothing.
    return StreamSubscription([weak = this->weak_from_this(), id] {
      if (auto core = weak.lock()) core->remove(id);
    });
  }

  void add(T v) { push(Event{std::move(v), nullptr, false}); }
  void addError(std::exception_ptr e) { push(Event{std::nullopt, std::move(e), false}); }
  // Setting closed_ first makes a repeated close(), even from an onDone callback, return at once.
  // The done event queues behind earlier events, which are still delivered.
  void close() {
    if (closed_) return;
    closed_ = true;
    push(Event{std::nullopt, nullptr, true});
  }
  bool closed() const { return closed_; }
  bool hasListener() const { return !listeners_.empty(); }
  void setOnListen(std::function<void()> f) { onListen_ = std::move(f); }
  void setOnCancel(std::function<void()> f) { onCancel_ = std::move(f); }

 private:
  // deliver() tests done first, then error, and treats what remains as a value.
  struct Event {
    std::optional<T> value;
    std::exception_ptr error;
    bool done;
  };

  // The targets are fixed here, not at delivery. If listener 1 is present for the first event and
  // listener 2 subscribes before the second, the targets are {1} and then {1, 2}, although both
  // events may go out in the same drain.
  void push(Event e) {
    std::vector<Id> targets;
    targets.reserve(listeners_.size());
    for (const auto& l : listeners_) targets.push_back(l.id);
    if (sync_) {
      deliver(e, targets);
      if (e.done) listeners_.clear();
      return;
    }
    queue_.emplace_back(std::move(e), std::move(targets));
    // One posted task serves everything queued until it runs, so three adds in a row post a single
    // drain.
    if (!scheduled_) {
      scheduled_ = true;
      // The strong reference keeps the core alive until the queued events are out, even when the
      // controller and its streams are gone.
      post([self = this->shared_from_this()] { self->drain(); });
    }
  }

  void drain() {
    // The flag is reset and the queue moved out before any callback runs. An event added by a
    // listener then lands in the fresh queue with a task of its own, instead of growing the vector
    // being iterated.
    scheduled_ = false;
    auto batch = std::move(queue_);
    queue_.clear();
    for (auto& [event, targets] : batch) {
      deliver(event, targets);
      // This bypasses remove(), so the end of the stream does not call onCancel_. A subscription
      // cancelled later finds its id gone and does not call it either.
      if (event.done) listeners_.clear();
    }
  }

  void deliver(const Event& e, const std::vector<Id>& targets) {
    for (Id id : targets) {
      // Looked up each time: an earlier listener may have cancelled this one.
      Listener* l = find(id);
      if (!l) continue;
      try {
        if (e.done) {
          if (l->onDone) {
            // The callback is copied because it may cancel itself or add a listener. Either
            // changes listeners_, which could destroy the function while it runs and leave l
            // dangling. The other two branches copy for the same reason.
            auto done = l->onDone;
            done();
          }
        } else if (e.error) {
          if (l->onError) {
            auto onError = l->onError;
            onError(e.error);
          } else {
            // An error is reported once for each target that has no error handler, even if other
            // listeners handle it.
            reportUncaughtError(e.error);
          }
        } else if (l->onData) {
          auto onData = l->onData;
          onData(*e.value);
        }
      } catch (...) {
        reportUncaughtError(std::current_exception());
      }
    }
  }

  Listener* find(Id id) {
    for (auto& l : listeners_) {
      if (l.id == id) return &l;
    }
    return nullptr;
  }

  void remove(Id id) {
    const auto before = listeners_.size();
    std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
    // The size comparison makes sure the hook runs only when this very call removed the last
    // listener.
    if (before != listeners_.size() && listeners_.empty() && onCancel_) onCancel_();
  }

  bool sync_;
  bool closed_ = false;
  bool scheduled_ = false;
  Id next_id_ = 1;
  std::vector<Listener> listeners_;
  std::vector<std::pair<Event, std::vector<Id>>> queue_;
  std::function<void()> onListen_;
  std::function<void()> onCancel_;
};

}  // namespace detail

template <class T>
class Stream {
 public:
  Stream() = default;
  explicit Stream(std::shared_ptr<detail::StreamCore<T>> core) : core_(std::move(core)) {}

  [[nodiscard]] StreamSubscription listen(std::function<void(const T&)> onData,
                                          std::function<void(std::exception_ptr)> onError = {},
                                          std::function<void()> onDone = {}) const {
    // A default-constructed stream has no core; listening to it gives an inactive subscription and
    // no callback runs.
    if (!core_) return {};
    return core_->listen({0, std::move(onData), std::move(onError), std::move(onDone)});
  }

 private:
  std::shared_ptr<detail::StreamCore<T>> core_;
};

// The adding side of a stream. Its methods are const because they change only the shared core, so
// copies of a controller feed the same listeners.
template <class T>
class StreamController {
 public:
  explicit StreamController(bool sync = false)
      : core_(std::make_shared<detail::StreamCore<T>>(sync)) {}

  Stream<T> stream() const { return Stream<T>(core_); }
  // Events after close() are dropped.
  void add(T v) const {
    if (!core_->closed()) core_->add(std::move(v));
  }
  void addError(std::exception_ptr e) const {
    if (!core_->closed()) core_->addError(std::move(e));
  }
  void close() const { core_->close(); }
  bool isClosed() const { return core_->closed(); }
  bool hasListener() const { return core_->hasListener(); }
  // Called when the first listener arrives / the last one leaves.
  void setOnListen(std::function<void()> f) const { core_->setOnListen(std::move(f)); }
  void setOnCancel(std::function<void()> f) const { core_->setOnCancel(std::move(f)); }

 private:
  std::shared_ptr<detail::StreamCore<T>> core_;
};

}  // namespace kelbo::toolkit
