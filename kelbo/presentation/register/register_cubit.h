// The register screen's state holder: the form and the sign-up that turns the session into an
// e-mail account. Route requests tell the screen to close or to open the login screen.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelbo/domain/auth/auth_models.h"
#include "kelbo/toolkit/cubit.h"

namespace kelbo::app {

class AuthRepository;
class AnalyticsService;

enum class RegisterError {
  emptyFields,
  invalidEmail,
  weakPassword,
  passwordMismatch,
  emailTaken,
  networkError,
  unknown
};
enum class RegisterRoute { dismiss, login };

// The feedback the sign-up asks of the device.
enum class HapticImpact { medium, heavy };

struct RegisterState {
  std::string email;
  std::string password;
  std::string confirm;
  bool obscurePassword = true;
  bool obscureConfirm = true;
  bool loading = false;
  std::optional<RegisterError> error;
  std::optional<RegisterRoute> route;
  // Grows with every route request, so that a second request for the same route is told
  // apart from the first.
  int routeRequest = 0;

  struct Changes {
    std::optional<std::string> email{};
    std::optional<std::string> password{};
    std::optional<std::string> confirm{};
    std::optional<bool> obscurePassword{};
    std::optional<bool> obscureConfirm{};
    std::optional<bool> loading{};
    std::optional<RegisterError> error{};
    std::optional<RegisterRoute> route{};  // a new request
    bool clearError = false;               // wins over `error`
  };
  RegisterState copyWith(const Changes& changes) const;
};

class RegisterCubit : public toolkit::Cubit<RegisterState> {
 public:
  using Haptics = std::function<void(HapticImpact)>;

  RegisterCubit(std::shared_ptr<AuthRepository> auth, std::shared_ptr<AnalyticsService> analytics);
  ~RegisterCubit() override;

  // Where the haptic requests go (the screen's device feedback); none by default.
  void setHaptics(Haptics haptics) { haptics_ = std::move(haptics); }

  void onInit();
  void setEmail(std::string email);
  void setPassword(std::string password);
  void setConfirm(std::string confirm);
  void toggleObscurePassword();
  void toggleObscureConfirm();
  toolkit::Future<void> submit();
  void skip();
  void goToLogin();

 private:
  static RegisterError map(AuthError error);
  void update(const RegisterState::Changes& changes);
  void haptic(HapticImpact impact) {
    if (haptics_) haptics_(impact);
  }

  std::shared_ptr<AuthRepository> auth_;
  std::shared_ptr<AnalyticsService> analytics_;
  Haptics haptics_;
};

}  // namespace kelbo::app
