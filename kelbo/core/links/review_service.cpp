/*
 * Completes a review request at once and leaves only a line in the diagnostic log, so awaiting it
 * costs nothing.
 */
#include "kelbo/core/links/review_service.h"

#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app {

ReviewService::ReviewService(std::shared_ptr<InAppReview> review) : review_(std::move(review)) {}

toolkit::Future<void> ReviewService::requestReview() {
  core::CrashLog::write("requestReview skipped: no store on this platform");
  return toolkit::makeReadyFuture();
}

}  // namespace kelbo::app
