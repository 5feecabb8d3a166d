// A cancellable context with an optional deadline, carried through every blocking call.
// Cancelling a parent cancels its children. Blocking code waits on Wait()/WaitFd() or
// polls Fd() beside its own descriptors, with PollTimeoutMs() as the poll timeout.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kelbo-engine/base/error.h"

namespace kelbo::base {

// Detail attached to the errors of a done context.
struct ContextDone {
  bool deadline = false;  // true: the deadline passed; false: cancelled
};

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child cancelled with this one, and by its own Cancel().
  Context WithCancel() const;
  // A child that is also done at `deadline` (or the parent's, whichever comes first).
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(std::chrono::nanoseconds d) const;

  // Cancels this context and all its children. Safe from any thread, idempotent.
  void Cancel() const;

  bool Done() const;
  // "context canceled" or "context deadline exceeded"; empty Error text when not done.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Sleeps up to `d`; returns false when the context ended first.
  bool Sleep(std::chrono::nanoseconds d) const;
  // Blocks until done or until `until`; returns true when done.
  bool WaitUntil(SteadyTime until) const;
  void Wait() const;

  // An eventfd that becomes readable when the context is cancelled (not at the deadline:
  // combine with PollTimeoutMs). Owned by the context.
  int Fd() const;
  // Milliseconds until the deadline, capped by `cap_ms` (-1: no cap); 0 when passed.
  int PollTimeoutMs(int cap_ms = -1) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kelbo::base
