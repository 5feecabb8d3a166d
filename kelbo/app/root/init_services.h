// The start-up of the application's services, which the splash screen runs behind its page.
#pragma once

#include "kelbo/toolkit/future.h"

namespace kelbo::app {

// Starts every service of the application, in order (a failure ends it at that step).
toolkit::Future<void> initServices();

}  // namespace kelbo::app
