// The reset-password page ("/reset-password"): one e-mail field on the account frame; an
// accepted request leaves the page with a snack bar that stays on the page below.
#pragma once

#include <gtkmm/box.h>

#include <memory>
#include <optional>

#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/login/auth_screen_scaffold.h"
#include "kelbo/presentation/reset_password/reset_password_cubit.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/widgets/glass_text_field.h"

namespace kelbo::app {

class ResetPasswordScreen : public Gtk::Box {
 public:
  explicit ResetPasswordScreen(std::shared_ptr<toolkit::Router> router);
  // With a holder of the caller's (tests); onInit() is called here as well.
  ResetPasswordScreen(std::shared_ptr<toolkit::Router> router,
                      std::shared_ptr<ResetPasswordCubit> cubit);
  ~ResetPasswordScreen() override;

  ResetPasswordCubit& cubit() { return *cubit_; }
  AuthScreenScaffold& scaffold() { return *scaffold_; }
  GlassTextField& emailField() { return *email_; }
  AuthErrorText& errorText() { return *error_; }
  AuthActionButton& sendButton() { return *button_; }
  AuthLegalFooter& footer() { return *footer_; }

 private:
  Gtk::Widget* buildForm();
  void onState(const ResetPasswordState& state);
  void leave();
  std::optional<std::string> errorMessage(const std::optional<ResetError>& error) const;

  std::shared_ptr<toolkit::Router> router_;
  std::shared_ptr<ResetPasswordCubit> cubit_;
  std::shared_ptr<const AppLocalizations> l10n_;
  toolkit::StreamSubscription states_;
  ResetPasswordState shown_;

  AuthScreenScaffold* scaffold_ = nullptr;
  GlassTextField* email_ = nullptr;
  AuthErrorText* error_ = nullptr;
  AuthActionButton* button_ = nullptr;
  AuthLegalFooter* footer_ = nullptr;
};

// Makes ResetPasswordScreen the page of "/reset-password".
void registerResetPasswordScreen();

}  // namespace kelbo::app
