// Asynchronous results as C++20 coroutines.
//
// A function returning Future<T> that uses co_await/co_return starts at once (eagerly) and
// runs until its first wait; everything after a wait resumes on the application's main loop
// (loop.h). An exception that escapes the body is kept and rethrown at every co_await of the
// future. A failure that nobody can observe any more (the future failed and its every handle
// is gone, with nobody waiting) is reported to the uncaught-error handler.
//
// Coroutine parameters should be taken by value: a caller's temporaries are gone after the
// first wait.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::toolkit {

template <class T>
class Future;

namespace detail {

class FutureStateBase {
 public:
  using ListenerId = std::uint64_t;

  FutureStateBase() = default;
  FutureStateBase(const FutureStateBase&) = delete;
  FutureStateBase& operator=(const FutureStateBase&) = delete;

  bool done() const { return done_; }
  const std::exception_ptr& error() const { return error_; }

  // Runs `fn` from a task of its own once the result is in (at once if it is already in).
  // Whoever listens takes responsibility for a failure.
  ListenerId listen(std::function<void()> fn) {
    const ListenerId id = next_id_++;
    if (done_) {
      observed_ = true;
      post(std::move(fn));
    } else {
      listeners_.emplace_back(id, std::move(fn));
    }
    return id;
  }
  // Withdraws a listener that has not run yet.
  void unlisten(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  }

  void addHandle() {
    ++handles_;
    ever_handled_ = true;
  }
  void dropHandle() {
    --handles_;
    maybeReport();
  }
  int handles() const { return handles_; }
  bool hasListeners() const { return !listeners_.empty(); }
  void markObserved() { observed_ = true; }

 protected:
  void finish(std::exception_ptr error) {
    done_ = true;
    error_ = std::move(error);
    if (!listeners_.empty()) observed_ = true;
    auto listeners = std::move(listeners_);
    listeners_.clear();
    for (auto& l : listeners) post(std::move(l.second));
    maybeReport();
  }

 private:
  void maybeReport() {
    // A state nobody ever held a handle of (a completer failed before anyone asked for its
    // future) has no waiter to miss it.
    if (done_ && error_ && ever_handled_ && !observed_ && !reported_ && handles_ == 0 &&
        listeners_.empty()) {
      reported_ = true;
      reportUncaughtError(error_);
    }
  }

  bool done_ = false;
  bool observed_ = false;
  bool reported_ = false;
  bool ever_handled_ = false;
  int handles_ = 0;
  ListenerId next_id_ = 1;
  std::exception_ptr error_;
  std::vector<std::pair<ListenerId, std::function<void()>>> listeners_;
};

template <class T>
class FutureState : public FutureStateBase {
 public:
  bool setValue(T v) {
    if (done()) return false;
    value_.emplace(std::move(v));
    finish(nullptr);
    return true;
  }
  bool setError(std::exception_ptr e) {
    if (done()) return false;
    finish(std::move(e));
    return true;
  }
  // The value for one consumer: moved out when no handle can read it again, else copied.
  T take(bool sole) {
    if (error()) std::rethrow_exception(error());
    if constexpr (std::is_copy_constructible_v<T>) {
      if (!sole) return *value_;
    }
    return std::move(*value_);
  }
  const T& peek() const { return *value_; }

 private:
  std::optional<T> value_;
};

template <>
class FutureState<void> : public FutureStateBase {
 public:
  bool setValue() {
    if (done()) return false;
    finish(nullptr);
    return true;
  }
  bool setError(std::exception_ptr e) {
    if (done()) return false;
    finish(std::move(e));
    return true;
  }
  void take(bool) {
    if (error()) std::rethrow_exception(error());
  }
};

template <class T>
struct FutureAwaiter {
  std::shared_ptr<FutureState<T>> state;
  bool sole = false;  // the awaited future was a temporary and the only handle

  bool await_ready() const noexcept { return state->done(); }
  void await_suspend(std::coroutine_handle<> h) {
    state->listen([h] { h.resume(); });
  }
  T await_resume() {
    state->markObserved();
    return state->take(sole && state->handles() <= 1);
  }
};

template <class T>
struct PromiseBase {
  std::shared_ptr<FutureState<T>> state = std::make_shared<FutureState<T>>();
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { state->setError(std::current_exception()); }
};

template <class T>
struct Promise : PromiseBase<T> {
  Future<T> get_return_object();
  template <class U = T>
  void return_value(U&& v) {
    this->state->setValue(T(std::forward<U>(v)));
  }
};

template <>
struct Promise<void> : PromiseBase<void> {
  Future<void> get_return_object();
  void return_void() { state->setValue(); }
};

}  // namespace detail

// A handle on an asynchronous result. Copies share the result; each may be awaited.
template <class T>
class [[nodiscard]] Future {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Future() = default;
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {
    if (state_) state_->addHandle();
  }
  Future(const Future& o) : Future(o.state_) {}
  Future(Future&& o) noexcept : state_(std::move(o.state_)) {}
  Future& operator=(Future o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Future() {
    if (state_) state_->dropHandle();
  }

  template <class U = T>
  requires(!std::is_void_v<U>) static Future fromValue(U v) {
    auto s = std::make_shared<detail::FutureState<T>>();
    s->setValue(T(std::move(v)));
    return Future(std::move(s));
  }
  static Future fromError(std::exception_ptr e) {
    auto s = std::make_shared<detail::FutureState<T>>();
    s->setError(std::move(e));
    return Future(std::move(s));
  }

  bool valid() const { return state_ != nullptr; }
  bool isDone() const { return state_ && state_->done(); }
  bool hasError() const { return isDone() && state_->error() != nullptr; }

  // The result of a completed future: its value, or its error rethrown. Reading a pending
  // future is a StateError.
  decltype(auto) get() const {
    if (!isDone()) throw StateError("the future has not completed");
    state_->markObserved();
    if (state_->error()) std::rethrow_exception(state_->error());
    if constexpr (!std::is_void_v<T>) return static_cast<const T&>(state_->peek());
  }

  // Declares a failure of this future handled, so dropping it reports nothing.
  void ignore() const {
    if (state_) state_->markObserved();
  }

  detail::FutureAwaiter<T> operator co_await() const& { return {state_, false}; }
  detail::FutureAwaiter<T> operator co_await() && { return {state_, true}; }

  const std::shared_ptr<detail::FutureState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

namespace detail {
template <class T>
Future<T> Promise<T>::get_return_object() {
  return Future<T>(this->state);
}
inline Future<void> Promise<void>::get_return_object() { return Future<void>(this->state); }
}  // namespace detail

inline Future<void> makeReadyFuture() {
  auto s = std::make_shared<detail::FutureState<void>>();
  s->setValue();
  return Future<void>(std::move(s));
}

// States that a future is deliberately not awaited; its failure still reaches the
// uncaught-error handler.
template <class T>
void unawaited(Future<T>) {}

// Completes a future from callbacks. Copies share the future; when the last copy goes while
// the future is still pending, the future fails with BrokenPromise so that nothing waits on it
// for ever.
template <class T>
class Completer {
 public:
  Completer() : core_(std::make_shared<Core>()) {}

  Future<T> future() const { return Future<T>(core_->state); }
  bool isCompleted() const { return core_->state->done(); }

  template <class U = T>
  requires(!std::is_void_v<U>) bool complete(U v) const {
    return core_->state->setValue(T(std::move(v)));
  }
  bool complete() const requires std::is_void_v<T> { return core_->state->setValue(); }
  bool completeError(std::exception_ptr e) const { return core_->state->setError(std::move(e)); }
  template <class E>
  bool completeError(E e) const {
    return completeError(std::make_exception_ptr(std::move(e)));
  }

 private:
  struct Core {
    std::shared_ptr<detail::FutureState<T>> state = std::make_shared<detail::FutureState<T>>();
    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
      if (state->done()) return;
      // Nobody holds or waits for the future: there is no one to tell.
      if (state->handles() == 0 && !state->hasListeners()) state->markObserved();
      state->setError(std::make_exception_ptr(BrokenPromise()));
    }
  };
  std::shared_ptr<Core> core_;
};

// Waits for every future; fails with the first failure in list order once all have ended.
template <class T>
Future<std::vector<T>> whenAll(std::vector<Future<T>> futures) {
  std::vector<T> values;
  values.reserve(futures.size());
  std::exception_ptr first;
  for (auto& f : futures) {
    try {
      values.push_back(co_await f);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  co_return values;
}

Future<void> whenAll(std::vector<Future<void>> futures);

}  // namespace kelbo::toolkit
