// The login screen's state holder: the form, the sign-in with e-mail and password and the
// automatic sign-in from a link. It never navigates; it sets `route` and the screen follows.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelbo/domain/auth/auth_models.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/cubit.h"

namespace kelbo::app {

class AuthRepository;
class UrlLauncherService;
class PostLoginPipeline;

enum class LoginError { emptyFields, invalidEmail, userNotFound, networkError, unknown };
enum class LoginRoute { dismiss };

// Deliberately without ==: every emitted state reaches the screen, even an unchanged one.
struct LoginState {
  std::string email;
  std::string password;
  bool obscurePassword = true;
  bool loading = false;
  std::optional<LoginError> error;
  std::optional<LoginRoute> route;  // once set, never cleared
  bool autoLoginInProgress = false;
  int autoLoginFailedEvent = 0;  // grows once per failed automatic sign-in

  struct Changes {
    std::optional<std::string> email{};
    std::optional<std::string> password{};
    std::optional<bool> obscurePassword{};
    std::optional<bool> loading{};
    std::optional<LoginError> error{};
    std::optional<LoginRoute> route{};
    std::optional<bool> autoLoginInProgress{};
    std::optional<int> autoLoginFailedEvent{};
    bool clearError = false;  // wins over `error`
  };
  LoginState copyWith(const Changes& changes) const;
};

class LoginCubit : public toolkit::Cubit<LoginState> {
 public:
  static constexpr std::chrono::seconds kAutoLoginTimeout{30};

  LoginCubit(std::shared_ptr<AuthRepository> auth, std::shared_ptr<UrlLauncherService> urls,
             std::shared_ptr<PostLoginPipeline> postLogin);
  ~LoginCubit() override;

  // Once, right after construction: takes a pending automatic sign-in from the link router.
  void onInit();
  void setEmail(std::string email);
  void setPassword(std::string password);
  void toggleObscure();
  toolkit::Future<void> login();
  toolkit::Future<void> openTerms();
  toolkit::Future<void> openPrivacy();

 private:
  static std::string webLocaleCode();
  static LoginError map(AuthError error);
  toolkit::Future<void> attemptAutoLogin(std::string userId);
  void onAutoLoginTimeout(int attempt);
  void update(const LoginState::Changes& changes);

  std::shared_ptr<AuthRepository> auth_;
  std::shared_ptr<UrlLauncherService> urls_;
  std::shared_ptr<PostLoginPipeline> postLogin_;
  int autoLoginAttempt_ = 0;
  toolkit::Timer autoLoginTimer_;
};

}  // namespace kelbo::app
