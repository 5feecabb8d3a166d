/*
 * Draws the sign-up page and keeps it in step with a RegisterCubit. Typing and clicks go from the
 * widgets to the cubit; each state it emits comes back through onState(), which compares it with
 * the last one shown and updates the widgets or moves the router. The widgets must exist before
 * the first onState(), because it dereferences them without a check. If the page was opened by a
 * caller that waits for an answer, a sign-in made on the login page is passed on to that caller.
 */
#include "kelbo/presentation/register/register_screen.h"

#include <any>
#include <utility>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/login/auth_form_rules.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

namespace {

using ui::Colour;

// Everything except heavy becomes medium, so a value added to HapticImpact would be felt as medium
// until it is mapped here.
void deviceHaptic(HapticImpact impact) {
  requestHaptic(impact == HapticImpact::heavy ? HapticKind::heavy : HapticKind::medium);
}

// Signed in on the login page opened from here: when this page (`page`) is on top again and
// can go, it hands the same answer to whoever opened it.
toolkit::Future<void> passOnLoginResult(toolkit::Future<toolkit::Router::Result> pushed,
                                        std::shared_ptr<toolkit::Router> router,
                                        std::uint64_t page) {
  // The wait lasts as long as the login page is open. The coroutine works only with its own
  // parameters, held by value, so it does not depend on the screen still existing afterwards.
  const toolkit::Router::Result result = co_await pushed;
  if (!result || !result->has_value()) co_return;
  // The pointer form of any_cast yields null for another type instead of throwing, so a page that
  // answers with something other than a bool is treated like one that gave no answer.
  const bool* signedIn = std::any_cast<bool>(&*result);
  if (!signedIn || !*signedIn) co_return;
  // The stack may have changed during the wait. If this page had key 7 and the top page now has
  // key 9, a pop would close the wrong page, so nothing is done.
  if (router->stack().empty() || router->top().key != page || !router->canPop()) co_return;
  router->pop(std::any(true));
}

}  // namespace

RegisterScreen::RegisterScreen(std::shared_ptr<toolkit::Router> router, bool returnsToCaller)
    : RegisterScreen(std::move(router), returnsToCaller, getIt.get<RegisterCubit>()) {}

// The cubit must not be null: its state is read already in the initialiser list. That read also
// relies on cubit_ being declared before shown_ in the class.
RegisterScreen::RegisterScreen(std::shared_ptr<toolkit::Router> router, bool returnsToCaller,
                               std::shared_ptr<RegisterCubit> cubit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      router_(std::move(router)),
      returnsToCaller_(returnsToCaller),
      cubit_(std::move(cubit)),
      l10n_(localizationsFor(*this)),
      shown_(cubit_->state()) {
  set_name("RegisterScreen");
  cubit_->setHaptics(&deviceHaptic);
  // The future of submit() is dropped because its outcome arrives as states, through onState().
  button_ = Gtk::make_managed<AuthActionButton>(
      l10n_->registerButton(), false, false, [this] { toolkit::unawaited(cubit_->submit()); },
      false);
  // buildForm() and buildFooter() also fill the member pointers to the fields, eyes, error text
  // and link, so this call has to come before onState().
  scaffold_ = Gtk::make_managed<AuthScreenScaffold>([this] { cubit_->skip(); }, buildForm(),
                                                    button_, buildFooter());
  pack_start(*scaffold_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
  const RegisterState first = cubit_->state();
  // onState() acts on differences, so it is first compared with a default state. Had shown_ kept
  // the cubit's own state, an error already present in a cubit handed in by the caller would equal
  // the previous one and never be displayed.
  shown_ = RegisterState{};
  onState(first);
  // Listening starts before onInit(), so a state emitted from there is not missed.
  states_ = cubit_->stream().listen([this](const RegisterState& s) { onState(s); });
  cubit_->onInit();
  // The subscription ends before the cubit closes, so that no further state is delivered to
  // widgets that are going away.
  whenLeavingWindow(*this, [this] {
    states_.cancel();
    toolkit::unawaited(cubit_->close());
  });
}

// Repeats the steps of the leaving callback, which covers a screen that is destroyed without that
// callback having run. The stream's callback holds this, so it must not outlive the object.
RegisterScreen::~RegisterScreen() {
  states_.cancel();
  toolkit::unawaited(cubit_->close());
}

// The widgets are managed: the box they are packed into owns them, and the members are plain
// pointers that stay valid only as long as this widget tree.
Gtk::Widget* RegisterScreen::buildForm() {
  auto* form = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  packAuthHeading(*form, l10n_->registerTitle(), l10n_->registerSubtitle());

  GlassTextFieldOptions emailOptions;
  emailOptions.label = l10n_->registerEmailLabel();
  emailOptions.hint = l10n_->registerEmailHint();
  emailOptions.onChanged = [this](const std::string& text) { cubit_->setEmail(text); };
  emailOptions.keyboardType = Gtk::INPUT_PURPOSE_EMAIL;
  emailOptions.inputAction = TextInputAction::next;
  emailOptions.autofillHints = {"email"};
  email_ = Gtk::make_managed<GlassTextField>(std::move(emailOptions));
  email_->set_margin_top(28);
  form->pack_start(*email_, Gtk::PACK_SHRINK);

  // The eye is made before the field because it is handed over as the field's trailing widget.
  // Both start from the same flag of the cubit, so icon and text agree from the outset.
  passwordEye_ = Gtk::make_managed<PasswordEye>(cubit_->state().obscurePassword,
                                                [this] { cubit_->toggleObscurePassword(); });
  GlassTextFieldOptions passwordOptions;
  passwordOptions.label = l10n_->registerPasswordLabel();
  passwordOptions.hint = l10n_->registerPasswordHint();
  passwordOptions.onChanged = [this](const std::string& text) { cubit_->setPassword(text); };
  passwordOptions.obscure = cubit_->state().obscurePassword;
  passwordOptions.keyboardType = Gtk::INPUT_PURPOSE_PASSWORD;
  passwordOptions.inputAction = TextInputAction::next;
  passwordOptions.trailing = passwordEye_;
  passwordOptions.autofillHints = {"newPassword"};
  password_ = Gtk::make_managed<GlassTextField>(std::move(passwordOptions));
  password_->set_margin_top(16);
  form->pack_start(*password_, Gtk::PACK_SHRINK);

  // The confirmation has a flag of its own, so revealing one password leaves the other hidden.
  confirmEye_ = Gtk::make_managed<PasswordEye>(cubit_->state().obscureConfirm,
                                               [this] { cubit_->toggleObscureConfirm(); });
  GlassTextFieldOptions confirmOptions;
  confirmOptions.label = l10n_->registerConfirmLabel();
  confirmOptions.hint = l10n_->registerConfirmHint();
  confirmOptions.onChanged = [this](const std::string& text) { cubit_->setConfirm(text); };
  confirmOptions.obscure = cubit_->state().obscureConfirm;
  confirmOptions.keyboardType = Gtk::INPUT_PURPOSE_PASSWORD;
  confirmOptions.inputAction = TextInputAction::done;
  // Enter in the last field calls submit() directly and does not pass through the button, so the
  // button's disabled state does not hold this path back.
  confirmOptions.onSubmitted = [this](const std::string&) { toolkit::unawaited(cubit_->submit()); };
  confirmOptions.trailing = confirmEye_;
  confirmOptions.autofillHints = {"newPassword"};
  confirm_ = Gtk::make_managed<GlassTextField>(std::move(confirmOptions));
  confirm_->set_margin_top(16);
  form->pack_start(*confirm_, Gtk::PACK_SHRINK);

  error_ = Gtk::make_managed<AuthErrorText>();
  error_->set_margin_top(12);
  form->pack_start(*error_, Gtk::PACK_SHRINK);
  return form;
}

Gtk::Widget* RegisterScreen::buildFooter() {
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  line->set_halign(Gtk::ALIGN_CENTER);
  // The box has no spacing, so the trailing blank is what separates the prompt from the link.
  auto* prompt = makeLabel(l10n_->registerLoginPrompt() + " ",
                           TextStyle{14, 400, Colour::white(0.6), std::nullopt});
  loginLink_ = Gtk::make_managed<AuthTextLink>(l10n_->registerLoginAction(),
                                               [this] { cubit_->goToLogin(); });
  line->pack_start(*prompt, Gtk::PACK_SHRINK);
  line->pack_start(*loginLink_, Gtk::PACK_SHRINK);
  return line;
}

// No error gives nullopt, which onState() hands to the error text as well. The unknown case leaves
// the switch for the general message at the end, which also catches a value without a case.
std::optional<std::string> RegisterScreen::errorMessage(
    const std::optional<RegisterError>& error) const {
  if (!error) return std::nullopt;
  switch (*error) {
    case RegisterError::emptyFields:
      return l10n_->registerErrorEmpty();
    case RegisterError::invalidEmail:
      return l10n_->registerErrorInvalidEmail();
    case RegisterError::weakPassword:
      return l10n_->registerErrorWeakPassword();
    case RegisterError::passwordMismatch:
      return l10n_->registerErrorMismatch();
    case RegisterError::emailTaken:
      return l10n_->registerErrorEmailTaken();
    case RegisterError::networkError:
      return l10n_->registerErrorNetwork();
    case RegisterError::unknown:
      break;
  }
  return l10n_->registerErrorOther();
}

// The new state is stored before any widget or router is touched, so if one of those calls led
// back here, the inner call would compare with the current state and not repeat the change.
void RegisterScreen::onState(const RegisterState& state) {
  const RegisterState previous = std::exchange(shown_, state);
  if (state.obscurePassword != previous.obscurePassword) {
    password_->setObscure(state.obscurePassword);
    passwordEye_->setObscured(state.obscurePassword);
  }
  if (state.obscureConfirm != previous.obscureConfirm) {
    confirm_->setObscure(state.obscureConfirm);
    confirmEye_->setObscured(state.obscureConfirm);
  }
  if (state.error != previous.error) error_->show(errorMessage(state.error));
  // Only the e-mail is trimmed: "  " with both passwords filled in keeps the button disabled,
  // while a password of one blank counts as filled.
  button_->setEnabled(!trimWhitespace(state.email).empty() && !state.password.empty() &&
                      !state.confirm.empty());
  button_->setLoading(state.loading);

  // The request number tells a new wish from an old one. Going to login under number 1 and later
  // under number 2 opens the page twice, while a state that still carries number 1, say after a
  // keystroke, does not navigate again.
  if (state.route && state.routeRequest != previous.routeRequest) {
    if (*state.route == RegisterRoute::dismiss) {
      // With no page below, as when this page was opened directly, there is nothing to return to
      // and the home page takes its place.
      if (router_->canPop()) {
        router_->pop();
      } else {
        router_->go(std::string(AppRoutes::home));
      }
    } else {
      openLogin();
    }
  }
}

void RegisterScreen::openLogin() {
  if (!returnsToCaller_) {
    toolkit::unawaited(router_->push(std::string(AppRoutes::login)));
    return;
  }
  // The key is read before the push, since afterwards the top of the stack would be the login
  // page. It relies on this page being on top at this moment.
  const std::uint64_t page = router_->top().key;
  toolkit::unawaited(passOnLoginResult(
      router_->push(std::string(AppRoutes::login) + "?return=true"), router_, page));
}

void registerRegisterScreen() {
  registerScreen(AppRoutes::register_, [](const ScreenContext& c) {
    // The flag is derived from the route being opened, so each opening decides anew whether an
    // answer goes back to a caller.
    return Gtk::make_managed<RegisterScreen>(c.router, AppRoutes::returnsToCaller(c.state));
  });
}

}  // namespace kelbo::app
