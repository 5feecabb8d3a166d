// Keeps the account session between runs. Only the refresh token and the uid are kept; the
// rest of the session is rebuilt from a token refresh.
#pragma once

#include <optional>
#include <string>

#include "kelbo/toolkit/future.h"

namespace kelbo::app {

struct StoredSession {
  std::string refreshToken;
  std::string uid;

  bool operator==(const StoredSession&) const = default;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // None when nothing usable is stored. Never fails.
  virtual toolkit::Future<std::optional<StoredSession>> read() = 0;
  // Never fails.
  virtual toolkit::Future<void> save(std::string refreshToken, std::string uid) = 0;
  // Fails only when a session file exists and cannot be deleted.
  virtual toolkit::Future<void> clear() = 0;
};

}  // namespace kelbo::app
