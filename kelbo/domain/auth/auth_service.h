// The one client of the cloud identity service and the keeper of the process's one account
// session. Screens reach it only through AuthRepository; the services that call the VPN
// service's cloud functions ask it for the current ID token.
#pragma once

#include <optional>
#include <string>

#include "kelbo/domain/auth/auth_models.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AuthService {
 public:
  virtual ~AuthService() = default;

  // Restores the stored session, else creates an anonymous account, else none. Never fails
  // for an HTTP reason.
  virtual toolkit::Future<std::optional<AuthResult>> ensureSignedIn() = 0;
  // The session in memory when a uid is known, else the stored one restored (no anonymous
  // account is made).
  virtual toolkit::Future<std::optional<AuthResult>> currentSession() = 0;
  // Fails with AuthException.
  virtual toolkit::Future<AuthResult> signIn(std::string email, std::string password) = 0;
  // Links e-mail and password onto the anonymous account (the uid stays), or creates a new
  // account. Fails with AuthException. (`register` itself is a C++ keyword.)
  virtual toolkit::Future<AuthResult> register_(std::string email, std::string password) = 0;
  // Fails with AuthException(unknown).
  virtual toolkit::Future<AuthResult> signInWithCustomToken(std::string token) = 0;
  virtual toolkit::Future<void> signOut() = 0;
  // The current ID token, refreshed when it is close to expiry or `forceRefresh` is set; none
  // without a session.
  virtual toolkit::Future<std::optional<std::string>> idToken(bool forceRefresh = false) = 0;
  // A uid is known and the account is not anonymous.
  virtual bool isRegistered() const = 0;
  // Later changes of isRegistered (no replay).
  virtual toolkit::Stream<bool> observeRegistered() = 0;
};

}  // namespace kelbo::app
