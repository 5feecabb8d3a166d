// The only types through which the application sees the account: the session as a result,
// the causes of a failed sign-in or registration, and the outcome of a sign-in from a link.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace kelbo::app {

struct AuthResult {
  std::string uid;    // "" when no uid is known
  std::string email;  // "" when no e-mail is known
  bool isAnonymous = false;

  bool operator==(const AuthResult&) const = default;
};

enum class AuthError { emailTaken, invalidEmail, networkError, unknown, userNotFound, weakPassword };

// "AuthError.emailTaken", ...
std::string authErrorText(AuthError error);

class AuthException : public std::runtime_error {
 public:
  explicit AuthException(AuthError e);
  // What went wrong; the text form is "AuthException(AuthError.<name>)".
  AuthError error;
};

// A sign-in from a link that worked: the new session.
struct AutoLoginSuccess {
  AuthResult result;
};

// A sign-in from a link that did not work. `email` is the account's e-mail when the service
// named one for the link's user id (possibly ""), none when the lookup itself failed.
struct AutoLoginFailed {
  std::optional<std::string> email;
};

using AutoLoginOutcome = std::variant<AutoLoginSuccess, AutoLoginFailed>;

}  // namespace kelbo::app
