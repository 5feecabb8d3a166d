/*
 * Lets copies of a token share one state, which registrations refer to only weakly: a registration
 * can outlive the tokens and does not keep the callbacks alive. There is no lock, so a token and
 * its registrations belong on one thread.
 */
#include "kelbo/toolkit/cancel.h"

#include <utility>

#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::toolkit {
namespace detail {
struct CancelState {
  bool cancelled = false;
  std::string reason;
  // Starts at 1, since 0 marks an empty registration.
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};
}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Drops the callback held so far before taking over the other one.
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (auto s = state_.lock()) {
    std::erase_if(s->callbacks, [this](const auto& c) { return c.first == id_; });
  }
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancelToken::cancel(const std::string& reason) const {
  if (state_->cancelled) return;
  // Set before the callbacks run, so they see the token as cancelled and a nested cancel() returns
  // at once.
  state_->cancelled = true;
  state_->reason = reason;
  // Taken out first, so a callback that resets a registration does not alter the list being
  // walked.
  auto callbacks = std::move(state_->callbacks);
  state_->callbacks.clear();
  for (auto& c : callbacks) {
    try {
      c.second();
    } catch (...) {
      // One failing callback does not keep the rest from running.
      reportUncaughtError(std::current_exception());
    }
  }
}

bool CancelToken::isCancelled() const { return state_->cancelled; }

std::string CancelToken::reason() const { return state_->reason; }

void CancelToken::throwIfCancelled() const {
  if (state_->cancelled) throw CancelledException(state_->reason);
}

CancelRegistration CancelToken::onCancel(std::function<void()> fn) const {
  if (state_->cancelled) {
    fn();
    return {};
  }
  const auto id = state_->next_id++;
  state_->callbacks.emplace_back(id, std::move(fn));
  return CancelRegistration(state_, id);
}

}  // namespace kelbo::toolkit
