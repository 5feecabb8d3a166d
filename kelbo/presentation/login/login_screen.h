// The login page ("/login"): e-mail and password on the account frame, the forgotten-password
// link, the legal links, and the overlay that covers the page while a link signs the user in.
#pragma once

#include <gtkmm/overlay.h>

#include <memory>
#include <optional>

#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/login/auth_screen_scaffold.h"
#include "kelbo/presentation/login/login_cubit.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/widgets/glass_text_field.h"

namespace kelbo::app {

class LoginScreen : public Gtk::Overlay {
 public:
  // Takes its holder from the service locator.
  LoginScreen(std::shared_ptr<toolkit::Router> router, bool returnsToCaller);
  // With a holder of the caller's (tests); onInit() is called here as well.
  LoginScreen(std::shared_ptr<toolkit::Router> router, bool returnsToCaller,
              std::shared_ptr<LoginCubit> cubit);
  ~LoginScreen() override;

  LoginCubit& cubit() { return *cubit_; }
  bool returnsToCaller() const { return returnsToCaller_; }
  AuthScreenScaffold& scaffold() { return *scaffold_; }
  GlassTextField& emailField() { return *email_; }
  GlassTextField& passwordField() { return *password_; }
  PasswordEye& eye() { return *eye_; }
  AuthErrorText& errorText() { return *error_; }
  AuthTextLink& forgotPasswordLink() { return *forgot_; }
  AuthActionButton& loginButton() { return *button_; }
  AuthLegalFooter& footer() { return *footer_; }
  // Whether the automatic sign-in overlay covers the page.
  bool autoLoginOverlayShown() const;

 private:
  class AutoLoginOverlay;

  Gtk::Widget* buildForm();
  void onState(const LoginState& state);
  void back();
  std::optional<std::string> errorMessage(const std::optional<LoginError>& error) const;

  std::shared_ptr<toolkit::Router> router_;
  bool returnsToCaller_;
  std::shared_ptr<LoginCubit> cubit_;
  std::shared_ptr<const AppLocalizations> l10n_;
  toolkit::StreamSubscription states_;
  LoginState shown_;

  AuthScreenScaffold* scaffold_ = nullptr;
  GlassTextField* email_ = nullptr;
  GlassTextField* password_ = nullptr;
  PasswordEye* eye_ = nullptr;
  AuthErrorText* error_ = nullptr;
  AuthTextLink* forgot_ = nullptr;
  AuthActionButton* button_ = nullptr;
  AuthLegalFooter* footer_ = nullptr;
  AutoLoginOverlay* overlay_ = nullptr;
};

// Makes LoginScreen the page of "/login".
void registerLoginScreen();

}  // namespace kelbo::app
