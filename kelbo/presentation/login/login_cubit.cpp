/*
 * Turns typed credentials, or a user id from a link, into a sign-in and publishes the progress as
 * LoginState values. Both ways detach the previous identity, ask the repository, run the
 * post-login pipeline and, on success, set the route. The coroutines hold a shared pointer to the
 * cubit so that it outlives their waits, and they test isClosed() before publishing a result
 * because the cubit may have been closed meanwhile. Automatic attempts also carry a number, and a
 * result whose number is no longer current is dropped.
 */
#include "kelbo/presentation/login/login_cubit.h"

#include <exception>
#include <utility>

#include "kelbo/core/config/config.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/data/account/post_login_pipeline.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/presentation/login/auth_form_rules.h"
#include "kelbo/presentation/router/deep_link_router.h"
#include "kelbo/toolkit/log_text.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

namespace {

void log(const std::string& line) { core::CrashLog::write(line); }

}  // namespace

// An empty optional in the changes means "leave as it is", so it cannot empty a field. The error
// therefore has a flag of its own, tested after the assignment; the route has none.
LoginState LoginState::copyWith(const Changes& c) const {
  LoginState next = *this;
  if (c.email) next.email = *c.email;
  if (c.password) next.password = *c.password;
  if (c.obscurePassword) next.obscurePassword = *c.obscurePassword;
  if (c.loading) next.loading = *c.loading;
  if (c.error) next.error = c.error;
  if (c.clearError) next.error.reset();
  if (c.route) next.route = c.route;
  if (c.autoLoginInProgress) next.autoLoginInProgress = *c.autoLoginInProgress;
  if (c.autoLoginFailedEvent) next.autoLoginFailedEvent = *c.autoLoginFailedEvent;
  return next;
}

LoginCubit::LoginCubit(std::shared_ptr<AuthRepository> auth,
                       std::shared_ptr<UrlLauncherService> urls,
                       std::shared_ptr<PostLoginPipeline> postLogin)
    : Cubit(LoginState{}),
      auth_(std::move(auth)),
      urls_(std::move(urls)),
      postLogin_(std::move(postLogin)) {}

LoginCubit::~LoginCubit() = default;

// State changes in this class go through here, so a closed cubit is not asked to emit.
void LoginCubit::update(const LoginState::Changes& changes) {
  if (isClosed()) return;
  emit(state().copyWith(changes));
}

void LoginCubit::onInit() {
  log("Open_LogIn");
  trackEvent("Open_LogIn");
  std::optional<std::string> userId;
  // The id is consumed before the test for a signed-in account, so a refused id does not stay
  // pending for a later login screen.
  if (getIt.isRegistered<DeepLinkRouter>())
    userId = getIt.get<DeepLinkRouter>()->consumeAutoLoginUserId();
  if (!userId) return;
  if (auth_->isRegistered()) {
    log("T4R-152: auto-login id present but already signed in — ignored");
    return;
  }
  // The coroutine runs at once up to its first wait, so autoLoginInProgress is already set when
  // onInit() returns.
  toolkit::unawaited(attemptAutoLogin(std::move(*userId)));
}

void LoginCubit::setEmail(std::string email) {
  update({.email = std::move(email), .clearError = true});
}

void LoginCubit::setPassword(std::string password) {
  update({.password = std::move(password), .clearError = true});
}

void LoginCubit::toggleObscure() { update({.obscurePassword = !state().obscurePassword}); }

toolkit::Future<void> LoginCubit::login() {
  auto self = this->self<LoginCubit>();
  // The loading flag is what keeps a second sign-in out. Nothing is awaited between this test and
  // the update that sets the flag, so two calls on the loop cannot both get through.
  if (state().loading || isClosed()) co_return;
  const std::string email = trimWhitespace(state().email);
  // The password goes to the service exactly as typed.
  const std::string password = state().password;
  if (email.empty() || password.empty()) {
    log("Login: empty fields");
    update({.error = LoginError::emptyFields});
    co_return;
  }
  if (!isEmailAddress(email)) {
    log("Login: invalid email format");
    update({.error = LoginError::invalidEmail});
    co_return;
  }
  // The password is described by its length and its edges alone; its characters must stay out of
  // the log.
  log("Login: attempt " + email + " (pwdLen=" + std::to_string(utf16Length(password)) +
      (hasEdgeWhitespace(password) ? " — has edge whitespace, sent as typed" : "") + ")");
  update({.loading = true, .clearError = true});

  std::exception_ptr failure;
  try {
    // There is no isClosed() test between these steps: once begun, a sign-in also completes its
    // post-login work when the screen has gone. A failure of any of the three is kept and sorted
    // below.
    co_await postLogin_->detachPreviousIdentity();
    AuthResult result = co_await auth_->login(email, password);
    co_await postLogin_->completeLogin(std::move(result), /*autoLogin=*/false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (isClosed()) co_return;
    update({.loading = false, .route = LoginRoute::dismiss});
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const AuthException& e) {
    log("Login: FAILED for " + email + " (" + authErrorText(e.error) + ")");
    if (e.error != AuthError::networkError) {
      // Started before the isClosed() test and not awaited, so closing the screen does not
      // suppress the report and the report does not delay the error.
      toolkit::unawaited(postLogin_->reportFailedAttempt(email));
    }
    if (isClosed()) co_return;
    update({.loading = false, .error = map(e.error)});
  } catch (...) {
    log("Login error: " + toolkit::describeError(failure));
    if (isClosed()) co_return;
    update({.loading = false, .error = LoginError::unknown});
  }
}

// The remaining values are spelled out instead of using a default, so compilers can warn about a
// newly added one. The service's invalidEmail becomes unknown; LoginError::invalidEmail comes from
// the form check.
LoginError LoginCubit::map(AuthError error) {
  switch (error) {
    case AuthError::userNotFound:
      return LoginError::userNotFound;
    case AuthError::networkError:
      return LoginError::networkError;
    case AuthError::emailTaken:
    case AuthError::weakPassword:
    case AuthError::invalidEmail:
    case AuthError::unknown:
      break;
  }
  return LoginError::unknown;
}

toolkit::Future<void> LoginCubit::attemptAutoLogin(std::string userId) {
  auto self = this->self<LoginCubit>();
  const int attempt = ++autoLoginAttempt_;
  log("T4R-152: auto-login starting (attempt=" + std::to_string(attempt) + ")");
  update({.autoLoginInProgress = true});
  std::weak_ptr<LoginCubit> weak = self;
  // The timer starts before the previous identity is detached, so the 30 seconds cover that step
  // too. It holds a weak pointer and does not keep the cubit alive.
  autoLoginTimer_ = toolkit::Timer::oneShot(kAutoLoginTimeout, [weak, attempt] {
    if (auto cubit = weak.lock()) cubit->onAutoLoginTimeout(attempt);
  });

  co_await postLogin_->detachPreviousIdentity();
  AutoLoginOutcome outcome = co_await auth_->autoLoginWithUserId(std::move(userId));
  // The post-login steps below are no longer under the time limit. If the timer has already fired,
  // it has raised autoLoginAttempt_, and the next test catches that: attempt 1 against current 2.
  autoLoginTimer_.cancel();
  if (isClosed() || autoLoginAttempt_ != attempt) {
    log("T4R-152: auto-login result discarded — attempt=" + std::to_string(attempt) +
        " is stale (current=" + std::to_string(autoLoginAttempt_) +
        ", closed=" + toolkit::boolText(isClosed()) + ")");
    co_return;
  }
  if (auto* success = std::get_if<AutoLoginSuccess>(&outcome)) {
    co_await postLogin_->completeLogin(success->result, /*autoLogin=*/true);
    if (isClosed()) co_return;
    update({.route = LoginRoute::dismiss, .autoLoginInProgress = false});
    co_return;
  }
  const auto& failed = std::get<AutoLoginFailed>(outcome);
  const bool emailKnown = failed.email && !failed.email->empty();
  log("T4R-152: auto-login did not complete (emailKnown=" + toolkit::boolText(emailKnown) + ")");
  // Without a known address the current one is written back, so typed text stays. The failure is a
  // growing count, which lets a listener tell a second failure from the first.
  update({.email = emailKnown ? *failed.email : state().email,
          .autoLoginInProgress = false,
          .autoLoginFailedEvent = state().autoLoginFailedEvent + 1});
}

void LoginCubit::onAutoLoginTimeout(int attempt) {
  if (isClosed() || autoLoginAttempt_ != attempt) return;
  log("T4R-152: auto-login timed out after 30s (attempt=" + std::to_string(attempt) + ")");
  // A late outcome then belongs to no current attempt and is dropped.
  ++autoLoginAttempt_;
  // The failure is counted here, and the late outcome returns early, so one attempt adds one.
  update({.autoLoginInProgress = false, .autoLoginFailedEvent = state().autoLoginFailedEvent + 1});
}

std::string LoginCubit::webLocaleCode() { return websiteLanguageCode(); }

toolkit::Future<void> LoginCubit::openTerms() {
  return urls_->openInAppBrowser(Config::termsOfUseUrl(webLocaleCode()));
}

toolkit::Future<void> LoginCubit::openPrivacy() {
  return urls_->openInAppBrowser(Config::privacyPolicyUrl(webLocaleCode()));
}

}  // namespace kelbo::app
