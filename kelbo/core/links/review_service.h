// A request for a store review. This platform has no application store to ask.
#pragma once

#include <memory>

#include "kelbo/toolkit/future.h"

namespace kelbo::app {

// The platform's in-app review facility; nothing stands behind it here.
class InAppReview {};

class ReviewService {
 public:
  explicit ReviewService(std::shared_ptr<InAppReview> review = std::make_shared<InAppReview>());
  toolkit::Future<void> requestReview();

 private:
  std::shared_ptr<InAppReview> review_;
};

}  // namespace kelbo::app
