/*
 * Composes the exception texts in the constructors and keeps the bare message or reason for
 * callers.
 */
#include "kelbo/toolkit/errors.h"

#include "kelbo-engine/base/text.h"

namespace kelbo::toolkit {

TimeoutException::TimeoutException(Duration after, const std::string& message)
    : std::runtime_error("TimeoutException after " + base::FormatDuration(after) + ": " + message),
      after_(after),
      message_(message) {}

// "user" gives "Cancelled: user"; an empty reason gives "Cancelled" without a colon.
CancelledException::CancelledException(const std::string& reason)
    : std::runtime_error(reason.empty() ? std::string("Cancelled") : "Cancelled: " + reason),
      reason_(reason) {}

}  // namespace kelbo::toolkit
