// The one entry to the sign-in state for the start-up sequence, the router and the screens.
#pragma once

#include <optional>
#include <string>

#include "kelbo/domain/auth/auth_models.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AuthRepository {
 public:
  virtual ~AuthRepository() = default;

  virtual toolkit::Future<std::optional<AuthResult>> ensureSignedIn() = 0;
  virtual toolkit::Future<std::optional<AuthResult>> currentSession() = 0;
  virtual toolkit::Future<void> signOut() = 0;
  virtual bool isRegistered() const = 0;
  virtual toolkit::Stream<bool> observeRegistered() = 0;
  // Fail with AuthException.
  virtual toolkit::Future<AuthResult> login(std::string email, std::string password) = 0;
  // (`register` itself is a C++ keyword.)
  virtual toolkit::Future<AuthResult> register_(std::string email, std::string password) = 0;
  // Fails with AuthException (networkError or unknown).
  virtual toolkit::Future<void> sendPasswordReset(std::string email) = 0;
  // Never fails.
  virtual toolkit::Future<AutoLoginOutcome> autoLoginWithUserId(std::string userId) = 0;
  // A one-time login token for the web account page, or none. Never fails.
  virtual toolkit::Future<std::optional<std::string>> mintManageAccountToken() = 0;
};

}  // namespace kelbo::app
