/*
 * Posts to one cloud function per class and reduces the outcome to what the caller can use. A call
 * copies what it needs from its members, builds its options and any body with the helpers at the
 * top, awaits the post and then reads the answer or logs the failure. Auto-login and password
 * reset attach an App Check token when one is at hand; the login link and the attempt report carry
 * the user's ID token as a bearer instead. Failed mints come back as none and a failed report ends
 * in the log, while a failed reset reaches the caller as AuthException.
 */
#include "kelbo/data/auth/cloud_functions.h"

#include <fmt/format.h>

#include <utility>

#include "kelbo/data/auth/auth_text.h"
#include "kelbo/domain/auth/auth_models.h"

namespace kelbo::app {

namespace {

using auth_detail::log;
using auth_detail::safe;
using auth_detail::textAt;
using nlohmann::json;
using toolkit::HttpException;

// One value sets both the send and the receive limit. The JSON response type matters because the
// callers read fields straight from response.data.
toolkit::RequestOptions callOptions(std::chrono::seconds timeout) {
  toolkit::RequestOptions options;
  options.sendTimeout = timeout;
  options.receiveTimeout = timeout;
  options.responseType = toolkit::ResponseType::json;
  return options;
}

// Lets a log line tell whether a token went along without showing the token itself.
const char* appCheckWord(const std::optional<std::string>& token) {
  return token ? "sent" : "none";
}

// Bodies are built outside the coroutines: GCC 12 miscompiles braced initialiser lists
// inside a co_await expression.
toolkit::RequestBody jsonBody(const char* key, const std::string& value) {
  json body = json::object();
  body[key] = value;
  return toolkit::RequestBody::fromJson(std::move(body));
}

// The outcome travels as a JSON boolean, so a failed attempt carries "success": false and not the
// text "false".
toolkit::RequestBody attemptBody(const std::string& email, bool success) {
  json body = json::object();
  body["email"] = email;
  body["success"] = success;
  return toolkit::RequestBody::fromJson(std::move(body));
}

// A failure without a response has no status, so the log shows "null" there; an answered one shows
// its number, such as "503".
std::string statusText(const HttpException& e) {
  return e.response() ? std::to_string(e.response()->statusCode) : "null";
}

}  // namespace

AutoLoginDataSource::AutoLoginDataSource(std::shared_ptr<toolkit::HttpClient> http,
                                         std::shared_ptr<AppCheckService> appCheck,
                                         std::string functionsBase)
    : http_(std::move(http)), appCheck_(std::move(appCheck)), base_(std::move(functionsBase)) {}

toolkit::Future<std::optional<AutoLoginMint>> AutoLoginDataSource::mint(std::string userId) {
  // Whatever comes from the members is copied before the first co_await, so the rest of the
  // coroutine never touches this and the object may go away while the call is under way.
  auto http = http_;
  auto appCheck = appCheck_;
  const std::string url = base_ + "/mintAutoLoginToken";
  std::optional<std::string> attestation;
  std::optional<json> answer;
  std::string failure;
  try {
    attestation = co_await appCheck->token();
    auto options = callOptions(kTimeout);
    // A missing attestation does not stop the call; the header is left out and the function
    // decides what to do with it.
    if (attestation) options.headers.set("X-Firebase-AppCheck", *attestation);
    auto body = jsonBody("userId", userId);
    auto response = co_await http->post(url, std::move(body), options);
    answer = response.data;
  } catch (const HttpException& e) {
    failure = fmt::format("T4R-152: auto-login mint failed status={} type={} appCheck={}",
                          statusText(e), e.kindName(), appCheckWord(attestation));
  } catch (const std::exception& e) {
    failure = fmt::format("T4R-152: auto-login mint error: {}", safe(e.what()));
  }
  // Both handlers write a fixed prefix into failure, so an empty one proves that the try block ran
  // to its end and that answer is set. The dereferences below rely on this.
  if (!failure.empty()) {
    log(failure);
    co_return std::nullopt;
  }
  auto token = textAt(*answer, "token");
  auto email = textAt(*answer, "email");
  // An empty token is treated like a missing one, which keeps the rule that AutoLoginMint::token
  // is never empty. A missing e-mail is no failure: it becomes "" in the result.
  if (!token || token->empty()) {
    log("T4R-152: auto-login mint returned no token");
    co_return std::nullopt;
  }
  const bool emailKnown = email && !email->empty();
  log(fmt::format("T4R-152: auto-login token minted (email known={})",
                  emailKnown ? "true" : "false"));
  co_return AutoLoginMint{email.value_or(""), *token};
}

AccountLoginLinkDataSource::AccountLoginLinkDataSource(std::shared_ptr<toolkit::HttpClient> http,
                                                       std::string functionsBase)
    : http_(std::move(http)), base_(std::move(functionsBase)) {}

// A failed call and an answer without a token both give the caller none; only the log line tells
// them apart.
toolkit::Future<std::optional<std::string>> AccountLoginLinkDataSource::mint(std::string idToken) {
  auto http = http_;
  const std::string url = base_ + "/mintAccountLoginToken";
  std::optional<std::string> token;
  std::string failure;
  try {
    auto options = callOptions(kTimeout);
    options.headers.set("Authorization", "Bearer " + idToken);
    // The post has no body: the account is named solely by the ID token in the header.
    auto response = co_await http->post(url, std::nullopt, options);
    token = textAt(response.data, "token");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log(fmt::format("ManageAccount: mint login token failed: {}", safe(failure)));
    co_return std::nullopt;
  }
  // An empty token is no token: it would make a link that signs nobody in.
  if (token && token->empty()) token.reset();
  log(std::string("ManageAccount: login token ") + (token ? "minted" : "empty response"));
  co_return token;
}

PasswordResetDataSource::PasswordResetDataSource(std::shared_ptr<toolkit::HttpClient> http,
                                                 std::shared_ptr<AppCheckService> appCheck,
                                                 std::string functionsBase)
    : http_(std::move(http)), appCheck_(std::move(appCheck)), base_(std::move(functionsBase)) {}

toolkit::Future<void> PasswordResetDataSource::request(std::string email) {
  auto http = http_;
  auto appCheck = appCheck_;
  const std::string url = base_ + "/requestPasswordReset";
  // Declared outside the try block so that the failure log can still say whether a token had been
  // obtained when the call broke off.
  std::optional<std::string> attestation;
  std::optional<AuthError> error;
  try {
    attestation = co_await appCheck->token();
    auto options = callOptions(kTimeout);
    if (attestation) options.headers.set("X-Firebase-AppCheck", *attestation);
    auto body = jsonBody("email", email);
    auto response = co_await http->post(url, std::move(body), options);
    // The value of "ok" is only logged, as JSON text: true gives "true", and a body that is no
    // object or lacks the key leaves "null". It has no effect on the outcome of the call.
    std::string ok = "null";
    if (response.data.is_object()) {
      auto it = response.data.find("ok");
      if (it != response.data.end()) ok = it->dump();
    }
    log(fmt::format(
        "T4R-80: reset requested for {} → function accepted (status={} ok={} appCheck={}); whether "
        "a letter was sent is only visible in the function logs",
        safe(email), response.statusCode, safe(ok), appCheckWord(attestation)));
  } catch (const HttpException& e) {
    std::string body = "null";
    if (e.response()) {
      const auto& data = e.response()->data;
      // A text body is taken as it is, since dump() would add quotes and escapes; other JSON has
      // to be dumped to become text.
      body = data.is_string() ? data.get<std::string>() : data.dump();
    }
    log(fmt::format("T4R-80: reset for {} FAILED status={} type={} appCheck={} body={}",
                    safe(email), statusText(e), e.kindName(), appCheckWord(attestation),
                    safe(body)));
    // Only a network failure keeps its own error. An answered refusal, such as status 500, becomes
    // unknown.
    error = e.isNetworkFailure() ? AuthError::networkError : AuthError::unknown;
  } catch (const std::exception& e) {
    log(fmt::format("T4R-80: reset for {} error: {}", safe(email), safe(e.what())));
    error = AuthError::unknown;
  }
  // The handlers only log and note the error; it is thrown here, so callers meet the one exception
  // type the header promises for these failures.
  if (error) throw AuthException(*error);
}

LoginReminderDataSource::LoginReminderDataSource(std::shared_ptr<toolkit::HttpClient> http,
                                                 std::string functionsBase)
    : http_(std::move(http)), base_(std::move(functionsBase)) {}

toolkit::Future<void> LoginReminderDataSource::reportAttempt(std::string idToken,
                                                             std::string email, bool success) {
  auto http = http_;
  const std::string url = base_ + "/reportLoginAttempt";
  // The await sits inside the try block because a failed post surfaces there. The report is a side
  // errand, so its failure ends in the log and does not disturb the sign-in it describes.
  try {
    auto options = callOptions(kTimeout);
    options.headers.set("Authorization", "Bearer " + idToken);
    auto body = attemptBody(email, success);
    co_await http->post(url, std::move(body), options);
  } catch (const std::exception& e) {
    log(fmt::format("LoginReminder: report failed (success={}): {}", success ? "true" : "false",
                    safe(e.what())));
  }
}

}  // namespace kelbo::app
