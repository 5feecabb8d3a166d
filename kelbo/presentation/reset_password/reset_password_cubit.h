// The reset-password screen's state holder: one e-mail field and the request for a reset link.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelbo/domain/auth/auth_models.h"
#include "kelbo/toolkit/cubit.h"

namespace kelbo::app {

class AuthRepository;
class UrlLauncherService;

enum class ResetError { emptyEmail, invalidEmail, networkError, unknown };
enum class ResetRoute { dismiss };

struct ResetPasswordState {
  std::string email;
  bool loading = false;
  std::optional<ResetError> error;
  std::optional<ResetRoute> route;  // once set, never cleared

  // Whether there is an address to send to.
  bool active() const;

  struct Changes {
    std::optional<std::string> email{};
    std::optional<bool> loading{};
    std::optional<ResetError> error{};
    std::optional<ResetRoute> route{};
    bool clearError = false;  // wins over `error`
  };
  ResetPasswordState copyWith(const Changes& changes) const;
};

class ResetPasswordCubit : public toolkit::Cubit<ResetPasswordState> {
 public:
  ResetPasswordCubit(std::shared_ptr<AuthRepository> auth,
                     std::shared_ptr<UrlLauncherService> urls);
  ~ResetPasswordCubit() override;

  void onInit();
  void setEmail(std::string email);
  toolkit::Future<void> submit();
  toolkit::Future<void> openTerms();
  toolkit::Future<void> openPrivacy();

 private:
  static std::string webLocaleCode();
  void update(const ResetPasswordState::Changes& changes);

  std::shared_ptr<AuthRepository> auth_;
  std::shared_ptr<UrlLauncherService> urls_;
};

}  // namespace kelbo::app
