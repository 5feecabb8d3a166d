// The register page ("/register"): e-mail, password and its confirmation on the account frame,
// and a way on to the login page for those who already have an account.
#pragma once

#include <gtkmm/box.h>

#include <memory>
#include <optional>

#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/login/auth_screen_scaffold.h"
#include "kelbo/presentation/register/register_cubit.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/widgets/glass_text_field.h"

namespace kelbo::app {

class RegisterScreen : public Gtk::Box {
 public:
  RegisterScreen(std::shared_ptr<toolkit::Router> router, bool returnsToCaller);
  // With a holder of the caller's (tests); onInit() is called here as well.
  RegisterScreen(std::shared_ptr<toolkit::Router> router, bool returnsToCaller,
                 std::shared_ptr<RegisterCubit> cubit);
  ~RegisterScreen() override;

  RegisterCubit& cubit() { return *cubit_; }
  AuthScreenScaffold& scaffold() { return *scaffold_; }
  GlassTextField& emailField() { return *email_; }
  GlassTextField& passwordField() { return *password_; }
  GlassTextField& confirmField() { return *confirm_; }
  PasswordEye& passwordEye() { return *passwordEye_; }
  PasswordEye& confirmEye() { return *confirmEye_; }
  AuthErrorText& errorText() { return *error_; }
  AuthActionButton& signUpButton() { return *button_; }
  AuthTextLink& loginLink() { return *loginLink_; }

 private:
  Gtk::Widget* buildForm();
  Gtk::Widget* buildFooter();
  void onState(const RegisterState& state);
  void openLogin();
  std::optional<std::string> errorMessage(const std::optional<RegisterError>& error) const;

  std::shared_ptr<toolkit::Router> router_;
  bool returnsToCaller_;
  std::shared_ptr<RegisterCubit> cubit_;
  std::shared_ptr<const AppLocalizations> l10n_;
  toolkit::StreamSubscription states_;
  RegisterState shown_;

  AuthScreenScaffold* scaffold_ = nullptr;
  GlassTextField* email_ = nullptr;
  GlassTextField* password_ = nullptr;
  GlassTextField* confirm_ = nullptr;
  PasswordEye* passwordEye_ = nullptr;
  PasswordEye* confirmEye_ = nullptr;
  AuthErrorText* error_ = nullptr;
  AuthActionButton* button_ = nullptr;
  AuthTextLink* loginLink_ = nullptr;
};

// Makes RegisterScreen the page of "/register".
void registerRegisterScreen();

}  // namespace kelbo::app
