// Cancellation: one token per piece of work (a request, a speed-test run). Cancelling it runs
// its callbacks at once, in registration order; work that holds the token stops and fails
// with its own cancellation error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelbo::toolkit {

namespace detail {
struct CancelState;
}

// Removes its callback from the token when destroyed or reset.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// Copies share one cancellation state.
class CancelToken {
 public:
  CancelToken();

  // The first call cancels and runs the callbacks; later calls do nothing.
  void cancel(const std::string& reason = "") const;
  bool isCancelled() const;
  // The reason given to cancel() ("" when none or not cancelled).
  std::string reason() const;
  // Throws CancelledException when cancelled.
  void throwIfCancelled() const;

  // Runs `fn` when the token is cancelled; at once when it already is.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

  bool operator==(const CancelToken& o) const { return state_ == o.state_; }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace kelbo::toolkit
