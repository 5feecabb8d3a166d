/*
 * Holds the form as a state that is copied for each change and emitted through one guarded method.
 * Submitting checks the fields locally in a fixed order, then awaits the repository and ends in
 * either a dismiss request or an error. The screen learns of both from the state, and the holder
 * may be closed while the call is still running.
 */
#include "kelbo/presentation/register/register_cubit.h"

#include <exception>
#include <utility>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/presentation/login/auth_form_rules.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

namespace {

void log(const std::string& line) { core::CrashLog::write(line); }

constexpr std::size_t kShortestPassword = 8;

}  // namespace

// An unset field keeps its old value, so a change names only what differs.
RegisterState RegisterState::copyWith(const Changes& c) const {
  RegisterState next = *this;
  if (c.email) next.email = *c.email;
  if (c.password) next.password = *c.password;
  if (c.confirm) next.confirm = *c.confirm;
  if (c.obscurePassword) next.obscurePassword = *c.obscurePassword;
  if (c.obscureConfirm) next.obscureConfirm = *c.obscureConfirm;
  if (c.loading) next.loading = *c.loading;
  if (c.error) next.error = c.error;
  if (c.clearError) next.error.reset();
  // The route stays set after it is served, so the counter is what marks a request: asking for
  // login twice takes it from 0 to 1 to 2.
  if (c.route) {
    next.route = c.route;
    ++next.routeRequest;
  }
  return next;
}

RegisterCubit::RegisterCubit(std::shared_ptr<AuthRepository> auth,
                             std::shared_ptr<AnalyticsService> analytics)
    : Cubit(RegisterState{}), auth_(std::move(auth)), analytics_(std::move(analytics)) {}

RegisterCubit::~RegisterCubit() = default;

// Changes after close are dropped, so the setters and a late sign-up result need no check of their
// own.
void RegisterCubit::update(const RegisterState::Changes& changes) {
  if (isClosed()) return;
  emit(state().copyWith(changes));
}

void RegisterCubit::onInit() {
  log("Register_Open");
  toolkit::unawaited(analytics_->logEvent("Register_Open"));
}

// Typing in a field removes the last error, whichever field caused it.
void RegisterCubit::setEmail(std::string email) {
  update({.email = std::move(email), .clearError = true});
}

void RegisterCubit::setPassword(std::string password) {
  update({.password = std::move(password), .clearError = true});
}

void RegisterCubit::setConfirm(std::string confirm) {
  update({.confirm = std::move(confirm), .clearError = true});
}

// Leaves a shown error in place, since the text has not changed.
void RegisterCubit::toggleObscurePassword() {
  update({.obscurePassword = !state().obscurePassword});
}

void RegisterCubit::toggleObscureConfirm() { update({.obscureConfirm = !state().obscureConfirm}); }

// Does not look at `loading`: the user may leave during a sign-up, which then runs on to its end.
void RegisterCubit::skip() {
  log("Register_Skip");
  toolkit::unawaited(analytics_->logEvent("Register_Skip"));
  update({.route = RegisterRoute::dismiss});
}

void RegisterCubit::goToLogin() {
  log("T4R-84 register → Log In (existing account; uid will change)");
  update({.route = RegisterRoute::login});
}

toolkit::Future<void> RegisterCubit::submit() {
  auto self = this->self<RegisterCubit>();
  // A second tap during a running sign-up sends nothing.
  if (state().loading || isClosed()) co_return;
  // Copied before the await, because the user can go on typing. Only the address is trimmed:
  // blanks belong to the password, and an address of blanks alone counts as empty.
  const std::string email = trimWhitespace(state().email);
  const std::string password = state().password;
  const std::string confirm = state().confirm;
  if (email.empty() || password.empty() || confirm.empty()) {
    log("T4R-84 register: empty fields");
    update({.error = RegisterError::emptyFields});
    co_return;
  }
  if (!isEmailAddress(email)) {
    log("T4R-84 register: invalid email format");
    update({.error = RegisterError::invalidEmail});
    co_return;
  }
  // The length is in UTF-16 units and is all the log tells of the password.
  if (const std::size_t length = utf16Length(password); length < kShortestPassword) {
    log("T4R-84 register: password too short (" + std::to_string(length) + ")");
    update({.error = RegisterError::weakPassword});
    co_return;
  }
  if (password != confirm) {
    log("T4R-84 register: passwords do not match");
    update({.error = RegisterError::passwordMismatch});
    co_return;
  }
  log("T4R-84 register: attempt " + email);
  // Set before the first suspension, so the guard above already holds when submit returns to its
  // caller.
  update({.loading = true, .clearError = true});

  // Stays null on success; the outcome is handled below, outside the try.
  std::exception_ptr failure;
  try {
    const AuthResult result = co_await auth_->register_(email, password);
    log("Register_Success " + email + " (uid=" + result.uid + ")");
    analytics_->identify(result.uid);
    toolkit::unawaited(analytics_->logEvent("Register_Success"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    haptic(HapticImpact::medium);
    if (isClosed()) co_return;
    update({.loading = false, .route = RegisterRoute::dismiss});
    co_return;
  }
  try {
    // Thrown again to sort it by type: an AuthException carries a code to map, anything else is
    // logged and shown as unknown.
    std::rethrow_exception(failure);
  } catch (const AuthException& e) {
    haptic(HapticImpact::heavy);
    if (isClosed()) co_return;
    update({.loading = false, .error = map(e.error)});
  } catch (...) {
    log("T4R-84 register error: " + toolkit::describeError(failure));
    haptic(HapticImpact::heavy);
    if (isClosed()) co_return;
    update({.loading = false, .error = RegisterError::unknown});
  }
}

// Has no default, so a compiler can warn when a new code lacks a case; the two codes without a
// message of their own end as unknown.
RegisterError RegisterCubit::map(AuthError error) {
  switch (error) {
    case AuthError::emailTaken:
      return RegisterError::emailTaken;
    case AuthError::weakPassword:
      return RegisterError::weakPassword;
    case AuthError::invalidEmail:
      return RegisterError::invalidEmail;
    case AuthError::networkError:
      return RegisterError::networkError;
    case AuthError::userNotFound:
    case AuthError::unknown:
      break;
  }
  return RegisterError::unknown;
}

}  // namespace kelbo::app
