// State holders: an immutable state replaced whole by emit(), published through a broadcast
// stream (asynchronous delivery: listeners see a state after the emitting step has finished),
// closed once.
//
// Own a cubit through std::shared_ptr. A coroutine method that awaits should first take
// `auto self = this->template self<MyCubit>();` so the holder outlives the wait, and check
// isClosed() after every wait before it emits.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::toolkit {

template <class S>
class Cubit : public std::enable_shared_from_this<Cubit<S>> {
 public:
  using State = S;

  explicit Cubit(S initial) : state_(std::move(initial)) {}
  virtual ~Cubit() { controller_.close(); }
  Cubit(const Cubit&) = delete;
  Cubit& operator=(const Cubit&) = delete;

  const S& state() const { return state_; }
  Stream<S> stream() const { return controller_.stream(); }
  bool isClosed() const { return closed_; }

  // Ends the state stream (listeners get their done callback). Only the first call acts.
  // Holders that own subscriptions override it, cancel them, then call this.
  virtual Future<void> close() {
    if (!closed_) {
      closed_ = true;
      controller_.close();
    }
    return makeReadyFuture();
  }

 protected:
  // Replaces the state and publishes it. A state equal to the current one is not published
  // again once anything has been emitted. Emitting after close is a programming error: it is
  // reported to the uncaught-error handler and changes nothing (it never throws, so a late
  // answer cannot bring down a signal handler).
  void emit(S next) {
    if (closed_) {
      reportUncaughtError(
          std::make_exception_ptr(StateError("Cannot emit new states after calling close")));
      return;
    }
    if constexpr (std::equality_comparable<S>) {
      if (emitted_ && next == state_) return;
    }
    state_ = std::move(next);
    emitted_ = true;
    controller_.add(state_);
  }

  // A one-shot event carried in the state (an alert to show, a route to take, a dial to make):
  // the state with `raise` applied is published and at once the state with `lower` applied, so
  // a view that follows the stream sees the event in exactly one state and no later state
  // carries it. For states with a `Changes` and `copyWith`; does nothing once closed.
  template <class T = S>
  void pulse(const typename T::Changes& raise, const typename T::Changes& lower) {
    if (closed_) return;
    emit(state_.copyWith(raise));
    emit(state_.copyWith(lower));
  }

  template <class D>
  std::shared_ptr<D> self() {
    return std::static_pointer_cast<D>(this->shared_from_this());
  }

 private:
  S state_;
  bool closed_ = false;
  bool emitted_ = false;
  StreamController<S> controller_;
};

}  // namespace kelbo::toolkit
