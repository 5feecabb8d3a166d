/*
 * Builds the login page out of GTK widgets and keeps it in step with a LoginCubit. Input goes one
 * way: the callbacks of fields, button and links call the cubit or the router and change no widget
 * themselves. Output comes back as LoginState values, which onState() compares with the last one
 * in shown_ to decide which widgets to touch, whether to raise an alert and whether to leave the
 * page. A link sign-in is shown by an overlay above the form, driven by the same states.
 */
#include "kelbo/presentation/login/login_screen.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stylecontext.h>

#include <utility>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/login/auth_form_rules.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/modal_layer.h"

namespace kelbo::app {

namespace {

using ui::Colour;

// Black at 60% opacity: a white pixel of 255 beneath comes out at 102.
constexpr Colour kScrim = Colour{0, 0, 0, 0.6};
constexpr int kOverlaySpinnerSize = 36;

Glib::RefPtr<Gtk::CssProvider> whiteSpinnerStyle() {
  // Built on the first call and shared by every later one, so the CSS is parsed once.
  static Glib::RefPtr<Gtk::CssProvider> provider = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data("spinner.kelbo-light { color: #ffffff; }");
    return p;
  }();
  return provider;
}

}  // namespace

// Covers the whole page while a link signs the user in; it takes every tap.
class LoginScreen::AutoLoginOverlay : public Gtk::EventBox {
 public:
  explicit AutoLoginOverlay(const std::string& message) {
    set_visible_window(false);
    // The event window lies above the label and spinner, so presses reach the handlers of this
    // class and not its children.
    set_above_child(true);
    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::KEY_PRESS_MASK);
    set_hexpand(true);
    set_vexpand(true);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
    column->set_halign(Gtk::ALIGN_CENTER);
    column->set_valign(Gtk::ALIGN_CENTER);
    spinner_.set_size_request(kOverlaySpinnerSize, kOverlaySpinnerSize);
    spinner_.get_style_context()->add_class("kelbo-light");
    // A provider added to a style context acts on that one widget, so other spinners in the
    // application keep their colour. Application priority lets it win over the theme.
    spinner_.get_style_context()->add_provider(whiteSpinnerStyle(),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    column->pack_start(spinner_, Gtk::PACK_SHRINK);
    auto* label = makeLabel(message, TextStyle{16, 500, Colour::white(1), 1.3});
    label->set_justify(Gtk::JUSTIFY_CENTER);
    label->set_line_wrap(true);
    column->pack_start(*label, Gtk::PACK_SHRINK);
    add(*column);
    show_all_children();
    // The page calls show_all_children() after adding this overlay. Without this flag that call
    // would reveal it before any link sign-in has begun.
    set_no_show_all(true);
    hide();
  }
  void setShown(bool shown) {
    // Visibility doubles as the state. onState() calls this for each state, and the early return
    // keeps openModalLayer() and closeModalLayer() strictly paired.
    if (shown == get_visible()) return;
    if (shown) {
      spinner_.start();
      show();
      // Nothing of the form beneath takes a key while the link signs in.
      openModalLayer(*this, {});
    } else {
      closeModalLayer(*this);
      spinner_.stop();
      hide();
    }
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // The scrim is painted first, and the base class then draws the message and spinner on top.
    // The other way round they would be dimmed too.
    ui::setColour(cr, kScrim);
    cr->paint();
    return Gtk::EventBox::on_draw(cr);
  }
  // Returning true ends the handling of the event here, so it doesn't travel on to parent widgets.
  bool on_button_press_event(GdkEventButton*) override { return true; }
  bool on_button_release_event(GdkEventButton*) override { return true; }

 private:
  Gtk::Spinner spinner_;
};

LoginScreen::LoginScreen(std::shared_ptr<toolkit::Router> router, bool returnsToCaller)
    : LoginScreen(std::move(router), returnsToCaller, getIt.get<LoginCubit>()) {}

// Creates all widgets before it handles any state, because onState() uses the widget pointers
// without a null check. The callbacks capture this and call the cubit only when they fire.
LoginScreen::LoginScreen(std::shared_ptr<toolkit::Router> router, bool returnsToCaller,
                         std::shared_ptr<LoginCubit> cubit)
    : router_(std::move(router)),
      returnsToCaller_(returnsToCaller),
      cubit_(std::move(cubit)),
      l10n_(localizationsFor(*this)),
      shown_(cubit_->state()) {
  set_name("LoginScreen");
  button_ = Gtk::make_managed<AuthActionButton>(
      l10n_->loginButton(), false, false, [this] { toolkit::unawaited(cubit_->login()); }, false);
  footer_ = Gtk::make_managed<AuthLegalFooter>(
      l10n_->onboardingPrivacyPolicy(), l10n_->onboardingLegalAnd(), l10n_->onboardingTermsOfUse(),
      [this] { toolkit::unawaited(cubit_->openPrivacy()); },
      [this] { toolkit::unawaited(cubit_->openTerms()); });
  // buildForm() runs as an argument here and fills email_, password_, eye_, error_ and forgot_.
  // button_ and footer_ have to exist by now, as they are passed by pointer.
  scaffold_ =
      Gtk::make_managed<AuthScreenScaffold>([this] { back(); }, buildForm(), button_, footer_);
  add(*scaffold_);
  overlay_ = Gtk::make_managed<AutoLoginOverlay>(l10n_->loginAutoLoginMessage());
  add_overlay(*overlay_);
  show_all_children();

  // The first state as it stands, then every change.
  LoginState first = cubit_->state();
  // Resetting to a default state makes onState() treat whatever differs from the defaults as a
  // change. Compared with itself, a first state that already carries an error would never show it.
  shown_ = LoginState{};
  onState(first);
  states_ = cubit_->stream().listen([this](const LoginState& s) { onState(s); });
  // Called after listen(), so the states it brings about find a listener.
  cubit_->onInit();
  whenLeavingWindow(*this, [this] {
    states_.cancel();
    toolkit::unawaited(cubit_->close());
  });
}

// The listener holds a bare this, so it is cancelled before the members go away. The same two
// steps also run when the page leaves its window.
LoginScreen::~LoginScreen() {
  states_.cancel();
  toolkit::unawaited(cubit_->close());
}

// Needs cubit_ and l10n_ to be set. The widgets are managed, so their containers own them and the
// members only point at them.
Gtk::Widget* LoginScreen::buildForm() {
  auto* form = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  packAuthHeading(*form, l10n_->loginTitle());

  GlassTextFieldOptions emailOptions;
  emailOptions.label = l10n_->loginEmailLabel();
  emailOptions.hint = l10n_->loginEmailHint();
  // An edit makes a round trip: the text goes to the cubit, and the state that follows brings the
  // e-mail back through showText().
  emailOptions.onChanged = [this](const std::string& text) { cubit_->setEmail(text); };
  emailOptions.keyboardType = Gtk::INPUT_PURPOSE_EMAIL;
  emailOptions.inputAction = TextInputAction::next;
  emailOptions.autofillHints = {"email"};
  email_ = Gtk::make_managed<GlassTextField>(std::move(emailOptions));
  email_->set_margin_top(32);
  form->pack_start(*email_, Gtk::PACK_SHRINK);

  // Made before the password field, which takes it as its trailing widget. Both start from the
  // cubit's obscurePassword, so icon and field agree before the first state is handled.
  eye_ = Gtk::make_managed<PasswordEye>(cubit_->state().obscurePassword,
                                        [this] { cubit_->toggleObscure(); });
  GlassTextFieldOptions passwordOptions;
  passwordOptions.label = l10n_->loginPasswordLabel();
  passwordOptions.hint = l10n_->loginPasswordHint();
  passwordOptions.onChanged = [this](const std::string& text) { cubit_->setPassword(text); };
  passwordOptions.obscure = cubit_->state().obscurePassword;
  passwordOptions.keyboardType = Gtk::INPUT_PURPOSE_PASSWORD;
  passwordOptions.inputAction = TextInputAction::done;
  // Submitting from the keyboard starts the same login() as the button, whatever the button's
  // enabled state.
  passwordOptions.onSubmitted = [this](const std::string&) { toolkit::unawaited(cubit_->login()); };
  passwordOptions.trailing = eye_;
  passwordOptions.autofillHints = {"password"};
  password_ = Gtk::make_managed<GlassTextField>(std::move(passwordOptions));
  password_->set_margin_top(16);
  form->pack_start(*password_, Gtk::PACK_SHRINK);

  error_ = Gtk::make_managed<AuthErrorText>();
  error_->set_margin_top(12);
  form->pack_start(*error_, Gtk::PACK_SHRINK);

  forgot_ = Gtk::make_managed<AuthTextLink>(l10n_->loginForgotPassword(), [this] {
    toolkit::unawaited(router_->push(std::string(AppRoutes::resetPassword)));
  });
  forgot_->set_halign(Gtk::ALIGN_END);
  forgot_->set_margin_top(12);
  form->pack_start(*forgot_, Gtk::PACK_SHRINK);
  return form;
}

// No error gives nullopt rather than an empty text. The switch has no default, so a compiler can
// warn when a new LoginError is left out; unknown shares the general message at the end.
std::optional<std::string> LoginScreen::errorMessage(const std::optional<LoginError>& error) const {
  if (!error) return std::nullopt;
  switch (*error) {
    case LoginError::emptyFields:
      return l10n_->loginErrorEmpty();
    case LoginError::invalidEmail:
      return l10n_->loginErrorInvalidEmail();
    case LoginError::userNotFound:
      return l10n_->loginErrorUserNotFound();
    case LoginError::networkError:
      return l10n_->loginErrorNetwork();
    case LoginError::unknown:
      break;
  }
  return l10n_->loginErrorOther();
}

bool LoginScreen::autoLoginOverlayShown() const { return overlay_->get_visible(); }

void LoginScreen::onState(const LoginState& state) {
  // shown_ takes the new state before any widget is touched, so a nested call would compare
  // against this state and not repeat its changes.
  const LoginState previous = std::exchange(shown_, state);
  // A failed link sign-in may name the account: its e-mail goes into the field.
  email_->showText(state.email);
  if (state.obscurePassword != previous.obscurePassword) {
    password_->setObscure(state.obscurePassword);
    eye_->setObscured(state.obscurePassword);
  }
  if (state.error != previous.error) error_->show(errorMessage(state.error));
  // Only the e-mail is trimmed. An e-mail of two spaces keeps the button disabled, while a
  // password of one space counts as filled in.
  button_->setEnabled(!trimWhitespace(state.email).empty() && !state.password.empty());
  button_->setLoading(state.loading);
  overlay_->setShown(state.autoLoginInProgress);

  // Works as a one-time event: the alert appears when the value changes, and later states that
  // carry the same value don't raise it again.
  if (state.autoLoginFailedEvent != previous.autoLoginFailedEvent) {
    toolkit::unawaited(showErrorAlert(*this, l10n_->loginAutoLoginFailedMessage()));
  }
  // The route only tells that it is time to leave; its value doesn't choose the destination. A
  // caller that waits for an answer gets true from pop(), and with no caller or nothing to pop to,
  // the page goes home.
  if (state.route && state.route != previous.route) {
    if (returnsToCaller_ && router_->canPop()) {
      router_->pop(std::any(true));
    } else {
      router_->go(std::string(AppRoutes::home));
    }
  }
}

// Pops without a result, unlike the true handed over when a route is set, so a caller can tell the
// two apart. A page opened with nothing beneath it goes home instead.
void LoginScreen::back() {
  if (router_->canPop()) {
    router_->pop();
  } else {
    router_->go(std::string(AppRoutes::home));
  }
}

void registerLoginScreen() {
  // Each call of the factory makes a new managed page, which the container it is put into will
  // own.
  registerScreen(AppRoutes::login, [](const ScreenContext& c) {
    return Gtk::make_managed<LoginScreen>(c.router, AppRoutes::returnsToCaller(c.state));
  });
}

}  // namespace kelbo::app
