/*
 * Awaits void futures in list order, going on after a failure so that all have ended before the
 * first one is rethrown.
 */
#include "kelbo/toolkit/future.h"

namespace kelbo::toolkit {

Future<void> whenAll(std::vector<Future<void>> futures) {
  std::exception_ptr first;
  for (auto& f : futures) {
    try {
      co_await f;
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace kelbo::toolkit
