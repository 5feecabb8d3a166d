/*
 * Draws the page that asks for a reset message and ties it to a ResetPasswordCubit. The field and
 * the button feed the cubit, and onState() shows what comes back: the error text, the button's
 * condition and, once the request is accepted, a snack bar followed by leaving the page. The form
 * has to be built before the first onState(), which uses its widgets unchecked.
 */
#include "kelbo/presentation/reset_password/reset_password_screen.h"

#include <utility>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/widgets/snack_bar.h"

namespace kelbo::app {

namespace {
using ui::Colour;
}  // namespace

ResetPasswordScreen::ResetPasswordScreen(std::shared_ptr<toolkit::Router> router)
    : ResetPasswordScreen(std::move(router), getIt.get<ResetPasswordCubit>()) {}

// The cubit must not be null, as its state is read while the members are initialised. Declaring
// cubit_ ahead of shown_ in the class makes that read valid.
ResetPasswordScreen::ResetPasswordScreen(std::shared_ptr<toolkit::Router> router,
                                         std::shared_ptr<ResetPasswordCubit> cubit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      router_(std::move(router)),
      cubit_(std::move(cubit)),
      l10n_(localizationsFor(*this)),
      shown_(cubit_->state()) {
  set_name("ResetPasswordScreen");
  button_ = Gtk::make_managed<AuthActionButton>(
      l10n_->resetButton(), false, false, [this] { toolkit::unawaited(cubit_->submit()); }, false);
  footer_ = Gtk::make_managed<AuthLegalFooter>(
      l10n_->onboardingPrivacyPolicy(), l10n_->onboardingLegalAnd(), l10n_->onboardingTermsOfUse(),
      [this] { toolkit::unawaited(cubit_->openPrivacy()); },
      [this] { toolkit::unawaited(cubit_->openTerms()); });
  // The frame's callback and an accepted request share leave(), so both end on the same page.
  scaffold_ =
      Gtk::make_managed<AuthScreenScaffold>([this] { leave(); }, buildForm(), button_, footer_);
  pack_start(*scaffold_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
  const ResetPasswordState first = cubit_->state();
  // Starting from a default state makes everything already set in the given cubit count as a
  // change, so an existing error is displayed at once.
  shown_ = ResetPasswordState{};
  onState(first);
  // Subscribed after the first state was applied by hand and before onInit(), so nothing emitted
  // from there is lost.
  states_ = cubit_->stream().listen([this](const ResetPasswordState& s) { onState(s); });
  cubit_->onInit();
  // Cancelling first keeps states from reaching this page while the cubit closes.
  whenLeavingWindow(*this, [this] {
    states_.cancel();
    toolkit::unawaited(cubit_->close());
  });
}

// Ends the subscription here too, because its callback captures this and the leaving callback may
// not have run.
ResetPasswordScreen::~ResetPasswordScreen() {
  states_.cancel();
  toolkit::unawaited(cubit_->close());
}

Gtk::Widget* ResetPasswordScreen::buildForm() {
  auto* form = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  packAuthHeading(*form, l10n_->resetTitle(), l10n_->resetSubtitle());

  GlassTextFieldOptions options;
  options.label = l10n_->loginEmailLabel();
  options.hint = l10n_->loginEmailHint();
  options.onChanged = [this](const std::string& text) { cubit_->setEmail(text); };
  options.keyboardType = Gtk::INPUT_PURPOSE_EMAIL;
  options.inputAction = TextInputAction::done;
  // With a single field, Enter submits straight away, without asking whether the button is
  // enabled; submit() itself reports a blank address as an error.
  options.onSubmitted = [this](const std::string&) { toolkit::unawaited(cubit_->submit()); };
  options.autofillHints = {"email"};
  email_ = Gtk::make_managed<GlassTextField>(std::move(options));
  email_->set_margin_top(28);
  form->pack_start(*email_, Gtk::PACK_SHRINK);

  error_ = Gtk::make_managed<AuthErrorText>();
  error_->set_margin_top(12);
  form->pack_start(*error_, Gtk::PACK_SHRINK);
  return form;
}

// Returns nullopt when there is no error. Unknown shares the general message after the switch with
// any value that has no case.
std::optional<std::string> ResetPasswordScreen::errorMessage(
    const std::optional<ResetError>& error) const {
  if (!error) return std::nullopt;
  switch (*error) {
    case ResetError::emptyEmail:
      return l10n_->resetErrorEmpty();
    case ResetError::invalidEmail:
      return l10n_->resetErrorInvalidEmail();
    case ResetError::networkError:
      return l10n_->resetErrorNetwork();
    case ResetError::unknown:
      break;
  }
  return l10n_->resetErrorOther();
}

// The old state is swapped out first, so a call that led back here would already compare with the
// new one.
void ResetPasswordScreen::onState(const ResetPasswordState& state) {
  const ResetPasswordState previous = std::exchange(shown_, state);
  if (state.error != previous.error) error_->show(errorMessage(state.error));
  button_->setEnabled(state.active());
  button_->setLoading(state.loading);
  // The route is never reset and has no request number, so it fires once: going from none to
  // dismiss leaves the page, and later states that still hold dismiss do nothing.
  if (state.route && state.route != previous.route) {
    // Any snack bar on display is removed first, so the success message does not have to follow
    // it.
    hideCurrentSnackBar();
    // Shown before leave(), while this widget is still part of the page it is passed for.
    showSnackBar(*this, l10n_->resetSuccess());
    leave();
  }
}

// Goes back if there is a page below. A page opened directly has none, so the login page replaces
// it.
void ResetPasswordScreen::leave() {
  if (router_->canPop()) {
    router_->pop();
  } else {
    router_->go(std::string(AppRoutes::login));
  }
}

void registerResetPasswordScreen() {
  registerScreen(AppRoutes::resetPassword, [](const ScreenContext& c) {
    return Gtk::make_managed<ResetPasswordScreen>(c.router);
  });
}

}  // namespace kelbo::app
