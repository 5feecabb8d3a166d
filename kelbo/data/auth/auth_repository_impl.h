// AuthRepository over the identity client and the cloud functions' data sources.
#pragma once

#include <memory>

#include "kelbo/data/auth/cloud_functions.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/domain/auth/auth_service.h"

namespace kelbo::app {

// Holds no session state of its own: questions about the session go to the auth service, so
// repositories over the same service agree.
class AuthRepositoryImpl final : public AuthRepository {
 public:
  AuthRepositoryImpl(std::shared_ptr<AuthService> auth,
                     std::shared_ptr<PasswordResetDataSource> passwordReset,
                     std::shared_ptr<AccountLoginLinkDataSource> accountLoginLink,
                     std::shared_ptr<AutoLoginDataSource> autoLogin);

  toolkit::Future<std::optional<AuthResult>> ensureSignedIn() override;
  toolkit::Future<std::optional<AuthResult>> currentSession() override;
  toolkit::Future<void> signOut() override;
  bool isRegistered() const override;
  toolkit::Stream<bool> observeRegistered() override;
  // A refused login or registration arrives as the future's error, unlike a failed auto-login,
  // which is a value.
  toolkit::Future<AuthResult> login(std::string email, std::string password) override;
  toolkit::Future<AuthResult> register_(std::string email, std::string password) override;
  toolkit::Future<void> sendPasswordReset(std::string email) override;
  // The failed outcome carries an email if the token was minted but the sign-in failed, and none
  // if there was no token.
  toolkit::Future<AutoLoginOutcome> autoLoginWithUserId(std::string userId) override;
  toolkit::Future<std::optional<std::string>> mintManageAccountToken() override;

 private:
  std::shared_ptr<AuthService> auth_;
  // Each data source serves a single method, so session calls and password logins work without
  // them.
  std::shared_ptr<PasswordResetDataSource> passwordReset_;
  std::shared_ptr<AccountLoginLinkDataSource> accountLoginLink_;
  std::shared_ptr<AutoLoginDataSource> autoLogin_;
};

}  // namespace kelbo::app
