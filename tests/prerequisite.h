// One way for a test to say that this machine lacks what it needs (root, namespaces, a pids
// cgroup, wireguard-go, iperf3). On a developer's machine the test is skipped; with
// KELBO_TEST_STRICT=1 in the environment (CI sets it) it fails, so that a runner missing a
// prerequisite cannot turn a suite green by skipping it.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace kelbo::testing {

inline bool StrictPrerequisites() {
  const char* v = std::getenv("KELBO_TEST_STRICT");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace kelbo::testing

// Returns from the test (or its SetUp) as skipped, or as failed under KELBO_TEST_STRICT=1.
// Takes the reason whole: nothing may be streamed after it.
#define KELBO_SKIP_WITHOUT(why)                                                \
  do {                                                                         \
    if (::kelbo::testing::StrictPrerequisites()) {                             \
      GTEST_FAIL() << "missing prerequisite (KELBO_TEST_STRICT=1): " << (why); \
    } else {                                                                   \
      GTEST_SKIP() << (why);                                                   \
    }                                                                          \
  } while (0)
