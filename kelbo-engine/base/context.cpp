/*
 * Cancellation and deadlines for blocking calls, built on one mutex-guarded state per context. A
 * child copies its parent's deadline when it is made and registers with the parent, so a cancel
 * travels down the tree later while a deadline does not need to. Threads wait on the condition
 * variable; poll loops use the eventfd, which is made on first request. A passed deadline sets no
 * flag and signals nothing: it is found by comparing the clock at each query.
 */
#include "kelbo-engine/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kelbo::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<SteadyTime> deadline;
  int efd = -1;
  std::vector<std::weak_ptr<State>> children;
  // Children are held weakly, so this link also keeps a middle context alive for a cancel to pass
  // through from grandparent to grandchild.
  std::shared_ptr<State> parent;  // keeps the chain alive for deadline lookups

  ~State() {
    if (efd >= 0) ::close(efd);
  }

  void CancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    {
      // The list is swapped out under the lock so that waking waiters and cancelling children
      // happen without it; a parent's and a child's lock are not held together.
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      if (efd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->CancelTree();
    }
  }

  bool Expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  {
    // The check and the registration share one lock: a concurrent cancel either finds the child in
    // the list or is seen here, and the child starts out cancelled.
    std::lock_guard lk(s_->mu);
    child->deadline = s_->deadline;
    if (!s_->cancelled) {
      // Drop children that are gone so long-lived parents do not grow without end.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
      return Context(child);
    }
  }
  child->cancelled = true;
  return Context(child);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context c = WithCancel();
  std::lock_guard lk(c.s_->mu);
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  return WithDeadline(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

void Context::Cancel() const { s_->CancelTree(); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled || s_->Expired();
}

Error Context::Err() const {
  std::lock_guard lk(s_->mu);
  if (s_->cancelled) return Error::With(ContextDone{false}, "context canceled");
  if (s_->Expired()) return Error::With(ContextDone{true}, "context deadline exceeded");
  return Error();
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(SteadyTime until) const {
  std::unique_lock lk(s_->mu);
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
  return s_->cancelled || s_->Expired();
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->cancelled; });
  } else {
    s_->cv.wait(lk, [&] { return s_->cancelled; });
  }
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  if (WaitUntil(until)) return false;
  return true;
}

int Context::Fd() const {
  std::lock_guard lk(s_->mu);
  if (s_->efd < 0) {
    s_->efd = ::eventfd(s_->cancelled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->efd;
}

int Context::PollTimeoutMs(int cap_ms) const {
  std::optional<SteadyTime> dl = Deadline();
  if (!dl) return cap_ms;
  // Rounded up so that a poll does not wake just before the deadline and spin: 0.3 ms left gives
  // 1, not 0.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
  if (left < 0) left = 0;
  if (cap_ms >= 0 && left > cap_ms) left = cap_ms;
  return static_cast<int>(left);
}

}  // namespace kelbo::base
