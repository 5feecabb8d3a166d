// Asks the session bus whether the Secret Service has an unlocked default collection, without
// touching anything that could raise an unlock prompt.
#pragma once

#include <chrono>

#include "kelbo/toolkit/future.h"

namespace kelbo::app {

// True only when the default collection exists and is unlocked. Each D-Bus step waits at most
// `timeout`. Logs why the keyring is not used; never fails.
toolkit::Future<bool> probeSecretService(std::chrono::milliseconds timeout);

}  // namespace kelbo::app
