// Small helpers for tests that drive real sockets on the main loop while the application's
// clock is a fake one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::tunnel_client::testing {

// Iterates the main loop (real time, at most `limit`) until `done` holds.
inline ::testing::AssertionResult loopUntil(
    const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (toolkit::runLoopUntil(done, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the condition did not hold in time";
}

// Runs the loop until `f` has completed and answers its error's text ("" when it succeeded).
template <class T>
std::string errorOf(const toolkit::Future<T>& f) {
  if (!toolkit::runLoopUntil([&] { return f.isDone(); }, std::chrono::seconds(10))) {
    return "<still pending>";
  }
  try {
    f.get();
  } catch (...) {
    return toolkit::describeError(std::current_exception());
  }
  return "";
}

// The type of a completed future's error, through a catch of E.
template <class E, class T>
bool failsWith(const toolkit::Future<T>& f) {
  if (!toolkit::runLoopUntil([&] { return f.isDone(); }, std::chrono::seconds(10))) return false;
  try {
    f.get();
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace kelbo::tunnel_client::testing
