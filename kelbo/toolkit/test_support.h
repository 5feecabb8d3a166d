// Shared bits of the runtime's tests: run a future to its end on the real loop, and collect
// uncaught errors instead of printing them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::toolkit::testing {

// Runs the main loop until `f` completes (real time, at most `limit`) and answers its result.
template <class T>
T await(const Future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (!runLoopUntil([&] { return f.isDone(); }, limit)) {
    throw std::runtime_error("the future did not complete in time");
  }
  if constexpr (std::is_void_v<T>) {
    f.get();
  } else {
    return f.get();
  }
}

// Collects what reaches the uncaught-error handler while it lives.
class UncaughtCollector {
 public:
  UncaughtCollector() {
    previous_ = setUncaughtErrorHandler([this](std::exception_ptr e) {
      errors.push_back(describeError(e));
      return true;
    });
  }
  ~UncaughtCollector() { setUncaughtErrorHandler(previous_); }
  std::vector<std::string> errors;

 private:
  UncaughtErrorHandler previous_;
};

}  // namespace kelbo::toolkit::testing
