/*
 * Turns the causes of a failed sign-in into their text forms and builds the exception's message
 * from them.
 */
#include "kelbo/domain/auth/auth_models.h"

namespace kelbo::app {

std::string authErrorText(AuthError error) {
  switch (error) {
    case AuthError::emailTaken:
      return "AuthError.emailTaken";
    case AuthError::invalidEmail:
      return "AuthError.invalidEmail";
    case AuthError::networkError:
      return "AuthError.networkError";
    case AuthError::unknown:
      return "AuthError.unknown";
    case AuthError::userNotFound:
      return "AuthError.userNotFound";
    case AuthError::weakPassword:
      return "AuthError.weakPassword";
  }
  // Reached only by a value that is none of the enumerators, which then reads as unknown.
  return "AuthError.unknown";
}

AuthException::AuthException(AuthError e)
    : std::runtime_error("AuthException(" + authErrorText(e) + ")"), error(e) {}

}  // namespace kelbo::app
