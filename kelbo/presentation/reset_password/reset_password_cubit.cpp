/*
 * Holds the typed e-mail, checks it locally and asks AuthRepository to send the reset message. The
 * outcome is reported only through the state: an error to show, or a route that tells the page to
 * leave. Every change passes through update(), and loading marks the time between an accepted
 * submit and its result.
 */
#include "kelbo/presentation/reset_password/reset_password_cubit.h"

#include <exception>
#include <utility>

#include "kelbo/core/config/config.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/presentation/login/auth_form_rules.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

namespace {

void log(const std::string& line) { core::CrashLog::write(line); }

}  // namespace

bool ResetPasswordState::active() const { return !trimWhitespace(email).empty(); }

// An empty optional means "keep the old value", so passing nullopt cannot remove an error;
// clearError exists for that. It is applied after error, which gives it the last word.
ResetPasswordState ResetPasswordState::copyWith(const Changes& c) const {
  ResetPasswordState next = *this;
  if (c.email) next.email = *c.email;
  if (c.loading) next.loading = *c.loading;
  if (c.error) next.error = c.error;
  if (c.clearError) next.error.reset();
  if (c.route) next.route = c.route;
  return next;
}

ResetPasswordCubit::ResetPasswordCubit(std::shared_ptr<AuthRepository> auth,
                                       std::shared_ptr<UrlLauncherService> urls)
    : Cubit(ResetPasswordState{}), auth_(std::move(auth)), urls_(std::move(urls)) {}

ResetPasswordCubit::~ResetPasswordCubit() = default;

// A request can finish after the page has closed the cubit; its result is then dropped here
// instead of being emitted.
void ResetPasswordCubit::update(const ResetPasswordState::Changes& changes) {
  if (isClosed()) return;
  emit(state().copyWith(changes));
}

void ResetPasswordCubit::onInit() {
  log("Restore_Open");
  trackEvent("Restore_Open");
}

// The text is kept as typed and trimmed only when it is used. An error from an earlier attempt
// goes away with the first edit.
void ResetPasswordCubit::setEmail(std::string email) {
  update({.email = std::move(email), .clearError = true});
}

toolkit::Future<void> ResetPasswordCubit::submit() {
  // Holds the cubit across the wait, even if the screen lets go of its own reference meanwhile.
  auto self = this->self<ResetPasswordCubit>();
  // The button and the Enter key both lead here, so a second call during a running request ends at
  // once.
  if (state().loading || isClosed()) co_return;
  const std::string email = trimWhitespace(state().email);
  if (email.empty()) {
    update({.error = ResetError::emptyEmail});
    co_return;
  }
  if (!isEmailAddress(email)) {
    update({.error = ResetError::invalidEmail});
    co_return;
  }
  update({.loading = true, .clearError = true});

  // The failure is stored and examined later, so the try block covers the request alone and an
  // exception from the success steps is not mistaken for a failed request.
  std::exception_ptr failure;
  try {
    co_await auth_->sendPasswordReset(email);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (isClosed()) co_return;
    log("Restore_email_send (" + email + ")");
    trackEvent("Restore_email_send");
    // Both fields change in one state, so the page never sees a finished request without its
    // route.
    update({.loading = false, .route = ResetRoute::dismiss});
    co_return;
  }
  try {
    // Rethrown to sort it by type: an AuthException keeps only the distinction between network and
    // unknown, and anything else is logged, even when the cubit is already closed.
    std::rethrow_exception(failure);
  } catch (const AuthException& e) {
    if (isClosed()) co_return;
    update({.loading = false,
            .error = e.error == AuthError::networkError ? ResetError::networkError
                                                        : ResetError::unknown});
  } catch (...) {
    log("Reset password error: " + toolkit::describeError(failure));
    if (isClosed()) co_return;
    update({.loading = false, .error = ResetError::unknown});
  }
}

std::string ResetPasswordCubit::webLocaleCode() { return websiteLanguageCode(); }

toolkit::Future<void> ResetPasswordCubit::openTerms() {
  return urls_->openInAppBrowser(Config::termsOfUseUrl(webLocaleCode()));
}

toolkit::Future<void> ResetPasswordCubit::openPrivacy() {
  return urls_->openInAppBrowser(Config::privacyPolicyUrl(webLocaleCode()));
}

}  // namespace kelbo::app
