/*
 * Joins the auth service, which is asked for the session, with the data sources that call cloud
 * functions. Session calls and the password reset are passed straight on, while the password
 * logins add a log line on success. Auto-login mints a token for a user id and signs in with it;
 * the account link goes the other way and trades the current ID token for a login token. These two
 * turn a failure of the auth service into a value instead of an error.
 */
#include "kelbo/data/auth/auth_repository_impl.h"

#include <fmt/format.h>

#include <utility>

#include "kelbo-engine/logx/logger.h"
#include "kelbo/data/auth/auth_text.h"

namespace kelbo::app {

using auth_detail::log;
using auth_detail::safe;

AuthRepositoryImpl::AuthRepositoryImpl(std::shared_ptr<AuthService> auth,
                                       std::shared_ptr<PasswordResetDataSource> passwordReset,
                                       std::shared_ptr<AccountLoginLinkDataSource> accountLoginLink,
                                       std::shared_ptr<AutoLoginDataSource> autoLogin)
    : auth_(std::move(auth)),
      passwordReset_(std::move(passwordReset)),
      accountLoginLink_(std::move(accountLoginLink)),
      autoLogin_(std::move(autoLogin)) {}

toolkit::Future<std::optional<AuthResult>> AuthRepositoryImpl::ensureSignedIn() {
  return auth_->ensureSignedIn();
}

toolkit::Future<std::optional<AuthResult>> AuthRepositoryImpl::currentSession() {
  return auth_->currentSession();
}

toolkit::Future<void> AuthRepositoryImpl::signOut() { return auth_->signOut(); }

bool AuthRepositoryImpl::isRegistered() const { return auth_->isRegistered(); }

toolkit::Stream<bool> AuthRepositoryImpl::observeRegistered() { return auth_->observeRegistered(); }

toolkit::Future<AuthResult> AuthRepositoryImpl::login(std::string email, std::string password) {
  // The local copy keeps the auth service alive while the coroutine waits, even if the repository
  // is gone by then. The other coroutines here do the same.
  auto auth = auth_;
  auto result = co_await auth->signIn(std::move(email), std::move(password));
  // Reached only on success: a refused sign-in throws out of the co_await above and goes to the
  // caller unlogged.
  log(fmt::format("T4R-74: login OK uid={}", safe(result.uid)));
  co_return result;
}

toolkit::Future<AuthResult> AuthRepositoryImpl::register_(std::string email, std::string password) {
  auto auth = auth_;
  auto result = co_await auth->register_(std::move(email), std::move(password));
  log(fmt::format("T4R-84 register: OK uid={}", safe(result.uid)));
  co_return result;
}

toolkit::Future<void> AuthRepositoryImpl::sendPasswordReset(std::string email) {
  return passwordReset_->request(std::move(email));
}

toolkit::Future<AutoLoginOutcome> AuthRepositoryImpl::autoLoginWithUserId(std::string userId) {
  auto auth = auth_;
  auto autoLogin = autoLogin_;
  // The id came from a link, and the link's id alone is enough to mint a sign-in token for the
  // account: the log keeps only its start, as it does with the daemon's ids.
  log(fmt::format("T4R-152: auto-login attempt uid={}", safe(logx::Short(userId))));
  auto minted = co_await autoLogin->mint(userId);
  // Without a minted token there is no email either, so the caller cannot offer a login for a
  // known address.
  if (!minted) {
    log("T4R-152: auto-login mint failed or uid unknown → no email to fall back to");
    co_return AutoLoginFailed{std::nullopt};
  }
  std::string failure;
  try {
    auto result = co_await auth->signInWithCustomToken(minted->token);
    log(fmt::format("T4R-152: auto-login OK uid={}", safe(result.uid)));
    co_return AutoLoginSuccess{result};
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log(fmt::format("T4R-152: auto-login sign-in failed after a successful lookup (email known) — {}",
                  safe(failure)));
  // The mint had found the account, so its email goes back with the failure and the caller can
  // fall back to it.
  co_return AutoLoginFailed{minted->email};
}

toolkit::Future<std::optional<std::string>> AuthRepositoryImpl::mintManageAccountToken() {
  auto auth = auth_;
  auto link = accountLoginLink_;
  std::optional<std::string> token;
  try {
    token = co_await auth->idToken();
  } catch (const std::exception& e) {
    // Never fails: a token that could not be had is no token.
    log(fmt::format("ManageAccount: mint login token failed: {}", safe(e.what())));
    co_return std::nullopt;
  }
  // A token that failed and one that is absent look the same to the caller; only the log tells
  // them apart.
  if (!token) {
    log("ManageAccount: no ID token — cannot mint a login link");
    co_return std::nullopt;
  }
  co_return co_await link->mint(*token);
}

}  // namespace kelbo::app
