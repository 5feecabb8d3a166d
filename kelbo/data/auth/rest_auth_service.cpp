/*
 * Holds one account session in its fields and keeps it in step with the identity service.
 * Sign-ins, registration and anonymous sign-up post a body, and adopt() turns the answer into
 * fields, saves them and tells observers. restore() seeds the fields from the store and relies on
 * a refresh for the rest. idToken() serves the token in memory or goes to refresh(), where callers
 * arriving together share a single runRefresh(). Sign-out and a permanently rejected refresh token
 * both go through clearSession(), which moves generation_ on so that a refresh still under way
 * drops its answer.
 */
#include "kelbo/data/auth/rest_auth_service.h"

#include <fmt/format.h>

#include <utility>

#include "kelbo/data/auth/auth_text.h"

namespace kelbo::app {

namespace {

using auth_detail::answerObject;
using auth_detail::errorCode;
using auth_detail::expiryFrom;
using auth_detail::log;
using auth_detail::readTokenClaims;
using auth_detail::safe;
using auth_detail::textAt;
using nlohmann::json;
using toolkit::HttpException;

// Bodies are built outside the coroutines: GCC 12 miscompiles braced initialiser lists
// inside a co_await expression.
json credentials(const std::string& email, const std::string& password) {
  // returnSecureToken asks the service to include the ID and refresh tokens that adopt() reads.
  // register_() adds the anonymous ID token to this same body when it links an account.
  return json{{"email", email}, {"password", password}, {"returnSecureToken", true}};
}

toolkit::RequestBody refreshForm(const std::string& refreshToken) {
  return toolkit::RequestBody::fromForm(
      {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
}

toolkit::RequestOptions identityOptions(const std::string& apiKey, std::chrono::seconds timeout) {
  toolkit::RequestOptions options;
  options.queryParameters = {{"key", apiKey}};
  options.sendTimeout = timeout;
  options.receiveTimeout = timeout;
  options.responseType = toolkit::ResponseType::json;
  return options;
}

// Codes of the token endpoint after which the refresh token will never work again.
constexpr const char* kPermanentRefreshCodes[] = {"INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED",
                                                  "USER_DISABLED", "USER_NOT_FOUND",
                                                  "INVALID_GRANT_TYPE"};

// With position 0, rfind tests only the start of the text. Prefixes are compared because the
// service may add detail after a code, as in "WEAK_PASSWORD : ...", which still has to count as
// WEAK_PASSWORD.
bool startsWith(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The network case comes first, since such a failure has no service code to compare. An unknown
// e-mail and a wrong password share one result, so the caller is not told which of the two it was.
AuthError signInError(const HttpException& e, const std::string& code) {
  if (e.isNetworkFailure()) return AuthError::networkError;
  if (startsWith(code, "EMAIL_NOT_FOUND") || startsWith(code, "INVALID_PASSWORD") ||
      startsWith(code, "INVALID_LOGIN_CREDENTIALS")) {
    return AuthError::userNotFound;
  }
  if (startsWith(code, "INVALID_EMAIL")) return AuthError::invalidEmail;
  return AuthError::unknown;
}

AuthError registerError(const HttpException& e, const std::string& code) {
  if (e.isNetworkFailure()) return AuthError::networkError;
  if (startsWith(code, "EMAIL_EXISTS")) return AuthError::emailTaken;
  if (startsWith(code, "WEAK_PASSWORD")) return AuthError::weakPassword;
  if (startsWith(code, "INVALID_EMAIL")) return AuthError::invalidEmail;
  return AuthError::unknown;
}

}  // namespace

RestAuthService::RestAuthService(std::shared_ptr<toolkit::HttpClient> http,
                                 std::shared_ptr<SessionStore> store, IdentityEndpoints endpoints)
    : http_(std::move(http)), store_(std::move(store)), endpoints_(std::move(endpoints)) {}

// An HTTP failure and an answer that is not an object both leave here as HttpException, so the
// callers need one handler for the two. self keeps the service alive across the wait.
toolkit::Future<json> RestAuthService::post(std::string operation, json body) {
  auto self = shared_from_this();
  auto options = identityOptions(endpoints_.apiKey, kCallTimeout);
  auto response =
      co_await http_->post(endpoints_.identityBase + "/v1/" + operation,
                           toolkit::RequestBody::fromJson(std::move(body)), std::move(options));
  co_return answerObject(response);
}

// Gives a value even without a session, with "" for a missing uid or e-mail, so callers check or
// set the session first. The optional only matches what restore() and currentSession() return.
std::optional<AuthResult> RestAuthService::sessionResult() const {
  return AuthResult{uid_.value_or(""), email_.value_or(""), anonymous_};
}

// The tokens and the expiry are replaced even when the answer lacks them, while uid and e-mail
// keep their earlier value in that case. The claims are read after the flag is set and win over
// it: a token that says it is anonymous makes the session so even if the caller passed false.
// Saving and notifying come last because both depend on what the claims changed.
AuthResult RestAuthService::adopt(const json& answer, bool anonymous) {
  idToken_ = textAt(answer, "idToken");
  refreshToken_ = textAt(answer, "refreshToken");
  expiry_ = expiryFrom(answer, "expiresIn");
  if (auto uid = textAt(answer, "localId")) uid_ = std::move(uid);
  if (auto email = textAt(answer, "email")) email_ = std::move(email);
  anonymous_ = anonymous;
  readClaims();
  persist();
  emitRegistered();
  return *sessionResult();
}

void RestAuthService::persist() {
  // A session can be restored only from both values together, so half of one is not saved.
  if (!refreshToken_ || !uid_) return;
  // adopt() is no coroutine and cannot wait, so the save runs on its own and the caller gets its
  // result without waiting for the store.
  toolkit::unawaited(store_->save(*refreshToken_, *uid_));
}

void RestAuthService::readClaims() {
  if (!idToken_) return;
  auto claims = readTokenClaims(*idToken_);
  // A claim that is absent leaves its field as it was. An error is only logged: the claims read
  // before it still apply and the session goes on.
  if (claims.anonymous) anonymous_ = *claims.anonymous;
  if (claims.uid) uid_ = std::move(claims.uid);
  if (claims.email) email_ = std::move(claims.email);
  if (claims.error) {
    log(fmt::format("T4R-114 auth: could not read the ID token claims ({})", *claims.error));
  }
}

void RestAuthService::emitRegistered() { registered_.add(isRegistered()); }

// An anonymous session has a uid too, so the uid alone does not make a user registered.
bool RestAuthService::isRegistered() const { return uid_.has_value() && !anonymous_; }

toolkit::Stream<bool> RestAuthService::observeRegistered() { return registered_.stream(); }

toolkit::Future<std::optional<AuthResult>> RestAuthService::restore() {
  auto self = shared_from_this();
  auto stored = co_await store_->read();
  if (!stored) co_return std::nullopt;
  // These must be set before refresh(), which gives none without a refresh token. The e-mail and
  // the anonymous flag are not taken from the store; they come from the claims of the refreshed
  // token. After a passing failure both values stay in memory, so a later idToken() can try again.
  refreshToken_ = stored->refreshToken;
  uid_ = stored->uid;
  auto token = co_await refresh();
  if (!token) {
    log("T4R-114 auth: stored session could not be refreshed");
    co_return std::nullopt;
  }
  log(fmt::format("T4R-114 auth: restored session uid={} anonymous={}", safe(uid_.value_or("")),
                  anonymous_ ? "true" : "false"));
  co_return sessionResult();
}

toolkit::Future<std::optional<AuthResult>> RestAuthService::ensureSignedIn() {
  auto self = shared_from_this();
  // An anonymous account is created only when restoring gave nothing; otherwise the stored
  // identity is kept.
  auto restored = co_await restore();
  if (restored) co_return restored;
  json answer;
  std::string failure;
  try {
    json body = json::object();
    body["returnSecureToken"] = true;
    answer = co_await post("accounts:signUp", std::move(body));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log(fmt::format("T4R-114 auth: anonymous sign-in FAILED ({}) — no identity this session",
                    safe(failure)));
    co_return std::nullopt;
  }
  auto result = adopt(answer, /*anonymous=*/true);
  log(fmt::format("T4R-114 auth: signed in anonymously uid={}", safe(result.uid)));
  co_return result;
}

toolkit::Future<std::optional<AuthResult>> RestAuthService::currentSession() {
  // A uid in memory is answer enough: no token is checked or refreshed here. Unlike
  // ensureSignedIn(), this path never creates an account.
  if (uid_) return toolkit::Future<std::optional<AuthResult>>::fromValue(sessionResult());
  return restore();
}

toolkit::Future<AuthResult> RestAuthService::signIn(std::string email, std::string password) {
  auto self = shared_from_this();
  json answer;
  try {
    answer = co_await post("accounts:signInWithPassword", credentials(email, password));
  } catch (const HttpException& e) {
    const std::string code = errorCode(e);
    log(fmt::format("T4R-114 auth: signIn failed for {} code={}", safe(email), safe(code)));
    throw AuthException(signInError(e, code));
  }
  auto result = adopt(answer, /*anonymous=*/false);
  log(fmt::format("T4R-114 auth: signIn OK uid={}", safe(result.uid)));
  co_return result;
}

toolkit::Future<AuthResult> RestAuthService::register_(std::string email, std::string password) {
  auto self = shared_from_this();
  // This comes before the choice below because it may refresh the token, and a refresh can change
  // anonymous_ through the claims or clear the session altogether.
  auto token = co_await idToken();
  json answer;
  try {
    // Linking adds the e-mail and password to the anonymous account, which keeps its uid. A
    // session that is already registered, or one without a usable token, takes the other branch
    // and gets a new account.
    if (token && anonymous_) {
      log(fmt::format("T4R-114 register: linking email onto anonymous uid={}",
                      safe(uid_.value_or(""))));
      json body = credentials(email, password);
      body["idToken"] = *token;
      answer = co_await post("accounts:update", std::move(body));
    } else {
      log(fmt::format("T4R-114 register: no anonymous session (uid={}) → creating a new account",
                      uid_ ? safe(*uid_) : std::string("none")));
      answer = co_await post("accounts:signUp", credentials(email, password));
    }
  } catch (const HttpException& e) {
    const std::string code = errorCode(e);
    log(fmt::format("T4R-114 register: FAILED for {} code={}", safe(email), safe(code)));
    throw AuthException(registerError(e, code));
  }
  co_return adopt(answer, /*anonymous=*/false);
}

toolkit::Future<AuthResult> RestAuthService::signInWithCustomToken(std::string token) {
  auto self = shared_from_this();
  json answer;
  try {
    json body = json::object();
    body["token"] = token;
    body["returnSecureToken"] = true;
    answer = co_await post("accounts:signInWithCustomToken", std::move(body));
  } catch (const HttpException& e) {
    log(fmt::format("T4R-152 auth: signInWithCustomToken failed code={}", safe(errorCode(e))));
    // The cause goes to the log only; the caller gets unknown for a network failure as well.
    throw AuthException(AuthError::unknown);
  }
  auto result = adopt(answer, /*anonymous=*/false);
  log(fmt::format("T4R-152 auth: signInWithCustomToken OK uid={}", safe(result.uid)));
  co_return result;
}

// The fields are emptied before the future is returned, so the session is gone from memory while
// the store may still be clearing. Observers are not told here; both callers emit once the store
// is done.
toolkit::Future<void> RestAuthService::clearSession() {
  ++generation_;
  idToken_.reset();
  expiry_.reset();
  refreshToken_.reset();
  uid_.reset();
  email_.reset();
  anonymous_ = true;
  return store_->clear();
}

toolkit::Future<void> RestAuthService::signOut() {
  auto self = shared_from_this();
  // Logged first, since the uid is gone after the clear.
  log(fmt::format("T4R-114 auth: sign-out uid={}", safe(uid_.value_or(""))));
  co_await clearSession();
  emitRegistered();
}

toolkit::Future<std::optional<std::string>> RestAuthService::idToken(bool forceRefresh) {
  using Result = std::optional<std::string>;
  if (!refreshToken_) return toolkit::Future<Result>::fromValue(std::nullopt);
  // With a lifetime of 3600 seconds and the margin of 300, the token is served from memory for
  // 3300 seconds, or 55 minutes, and refreshed after that. A token without a known expiry is
  // refreshed on each request.
  if (idToken_ && expiry_ && !forceRefresh &&
      toolkit::AppClock::current()->now() < *expiry_ - kRefreshMargin) {
    return toolkit::Future<Result>::fromValue(idToken_);
  }
  return refresh();
}

toolkit::Future<std::optional<std::string>> RestAuthService::refresh() {
  using Result = std::optional<std::string>;
  // Two callers that both find the token stale get the same future, so one request goes out and
  // not two.
  if (inFlight_) return *inFlight_;
  // self is a parameter and not a capture: parameters are copied into the coroutine's frame, while
  // captures live in the lambda object, which is destroyed at the end of this statement.
  auto shared = [](std::shared_ptr<RestAuthService> self) -> toolkit::Future<Result> {
    try {
      auto token = co_await self->runRefresh();
      self->inFlight_.reset();
      co_return token;
    } catch (...) {
      // Released on failure as well; otherwise later callers would keep getting the failed future
      // and no new refresh could start.
      self->inFlight_.reset();
      throw;
    }
  }(shared_from_this());
  // A refresh that ended without waiting is over already and must not be shared later.
  if (!shared.isDone()) inFlight_ = shared;
  return shared;
}

toolkit::Future<std::optional<std::string>> RestAuthService::runRefresh() {
  auto self = shared_from_this();
  if (!refreshToken_) co_return std::nullopt;
  // Taken before the wait to be compared after it. If it was 4 here and a sign-out made it 5, the
  // answer is dropped before it touches a field.
  const std::uint64_t generation = generation_;
  json answer;
  std::optional<std::string> failureCode;
  try {
    auto options = identityOptions(endpoints_.apiKey, kCallTimeout);
    auto form = refreshForm(*refreshToken_);
    auto response = co_await http_->post(endpoints_.tokenBase + "/v1/token", std::move(form),
                                         std::move(options));
    answer = answerObject(response);
  } catch (const HttpException& e) {
    // Only noted here, because a handler may not contain co_await and clearing the session needs
    // one.
    failureCode = errorCode(e);
  }
  // The session was cleared (a sign-out) while the refresh was under way: its answer
  // belongs to a session that is gone.
  if (generation != generation_) co_return std::nullopt;
  if (failureCode) {
    for (const char* permanent : kPermanentRefreshCodes) {
      // The code may stand anywhere in the text. A network failure or a malformed answer matches
      // none of the list, so the session survives it.
      if (failureCode->find(permanent) == std::string::npos) continue;
      log(fmt::format(
          "T4R-114 auth: refresh token rejected ({}) — the session is gone for good, clearing it",
          safe(*failureCode)));
      co_await clearSession();
      emitRegistered();
      co_return std::nullopt;
    }
    log(fmt::format(
        "T4R-114 auth: token refresh failed ({}) — keeping the session and retrying later",
        safe(*failureCode)));
    co_return std::nullopt;
  }
  // The token endpoint spells its keys with underscores, unlike the answers adopt() reads. If it
  // sends no new refresh token, the present one stays in use.
  idToken_ = textAt(answer, "id_token");
  if (auto refreshToken = textAt(answer, "refresh_token")) refreshToken_ = std::move(refreshToken);
  expiry_ = expiryFrom(answer, "expires_in");
  readClaims();
  // Follows readClaims(), which may have changed the uid. Unlike persist(), this waits, so callers
  // get the token after the save has ended.
  if (refreshToken_ && uid_) co_await store_->save(*refreshToken_, *uid_);
  co_return idToken_;
}

}  // namespace kelbo::app
