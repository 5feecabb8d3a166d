/*
 * Builds the settings screen as a scrolling column of sections under a pinned header and keeps it
 * in step with the cubit's state. A tap on a row goes to a handler or to run(), which starts a
 * cubit action wrapped in guarded(); the outcome comes back through the state stream to show(),
 * which navigates, rebuilds the column or swaps single rows. Log-out and deletion pass through a
 * confirmation alert first. Callbacks that may fire after the screen is gone hold a weak reference
 * to alive_ and check it before touching the screen.
 */
#include "kelbo/presentation/settings/settings_screen.h"

#include <glibmm/ustring.h>

#include <cmath>
#include <utility>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/settings/language_sheet.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {
namespace {

using ui::Colour;
using Id = SettingsRowId;

constexpr int kSidePadding = 16;
constexpr int kBottomPadding = 24;
constexpr int kAlertIconSide = 32;

void log(const std::string& line) { core::CrashLog::write(line); }

// Empty when the widget has no screen rectangle, so the share actions must accept a missing
// origin.
std::optional<ShareOrigin> originOf(Gtk::Widget& widget) {
  const auto rect = screenRectOf(widget);
  if (!rect) return std::nullopt;
  return ShareOrigin{static_cast<double>(rect->x), static_cast<double>(rect->y),
                     static_cast<double>(rect->width), static_cast<double>(rect->height)};
}

// Like storedEmail() and versionText(), this checks isRegistered first, so the screen can be built
// without the service behind it.
std::optional<Locale> chosenLocale() {
  if (!getIt.isRegistered<AppLocaleCubit>()) return std::nullopt;
  return getIt.get<AppLocaleCubit>()->state().locale;
}

std::optional<std::string> storedEmail() {
  if (!getIt.isRegistered<PreferencesDataSource>()) return std::nullopt;
  return getIt.get<PreferencesDataSource>()->email();
}

// The header's initial: the stored e-mail's first character in upper case, else "U".
std::string initialOf(const std::optional<std::string>& email) {
  if (!email || email->empty()) return "U";
  // Glib::ustring counts characters, not bytes: a stored value starting with "é" gives "É", where
  // a std::string substr(0, 1) would cut the two-byte character in half.
  const Glib::ustring text(*email);
  // Text that is not valid UTF-8 cannot be split into characters, so it falls back to "U" as an
  // empty value does.
  if (!text.validate()) return "U";
  return text.substr(0, 1).uppercase();
}

// Returns an empty string when no app info service is registered or the version is empty; the
// footer is still created, with that empty text.
std::string versionText(const AppLocalizations& l10n) {
  if (!getIt.isRegistered<AppInfoService>()) return {};
  auto info = getIt.get<AppInfoService>();
  if (info->version().empty()) return {};
  return l10n.settingsVersion(info->version(), info->buildNumber());
}

// Runs an action of the holder; a failure it reports is passed to `onFailure` while the screen
// is still there.
toolkit::Future<void> guarded(toolkit::Future<void> action, std::weak_ptr<bool> alive,
                              std::function<void()> onFailure, std::string name) {
  // The coroutine takes its parameters by value, so the callback, the name and the weak pointer
  // live in its frame for as long as the action is pending. The catch blocks only set this flag,
  // and the callback runs after them, once the exception has been dealt with.
  bool failed = false;
  try {
    co_await action;
  } catch (const DeleteAllDataError&) {
    failed = true;  // the holder has logged every path already
  } catch (...) {
    failed = true;
    log("Settings: " + name + " failed: " + toolkit::describeError(std::current_exception()));
  }
  // The check comes after the await because the screen can be destroyed while the action is
  // pending. A null onFailure means the failure is only logged.
  if (failed && onFailure && !alive.expired()) onFailure();
}

}  // namespace

// The scrolled content under a pinned header; the content starts below the header's height.
class SettingsScreen::Page : public Gtk::Overlay {
 public:
  Page(Gtk::ScrolledWindow& scroller, Gtk::Box& column) : scroller_(scroller), column_(column) {
    add(scroller_);
  }

  void setHeader(BlurHeader* header) {
    // The old header must go first, otherwise each rebuild would stack another one on the overlay.
    // Destroying it also detaches it from this container.
    if (header_) gtk_widget_destroy(GTK_WIDGET(header_->gobj()));
    header_ = header;
    // Aligned to the start, the header keeps its own height at the top instead of being stretched
    // over the whole page.
    header_->set_valign(Gtk::ALIGN_START);
    add_overlay(*header_);
    header_->show_all();
  }

 protected:
  // Sets the column's margins before the base class allocates the children. The top margin equals
  // the header's height, so the first card starts below it; the bottom one is the rounded-up safe
  // area plus kBottomPadding, e.g. 20.3 gives 21 + 24 = 45. Margins are written only when they
  // differ, since a changed margin queues another resize.
  void on_size_allocate(Gtk::Allocation& allocation) override {
    const int top = static_cast<int>(std::ceil(BlurHeader::heightFor(*this)));
    const int bottom = static_cast<int>(std::ceil(safeAreaOf(*this).bottom)) + kBottomPadding;
    if (column_.get_margin_top() != top) column_.set_margin_top(top);
    if (column_.get_margin_bottom() != bottom) column_.set_margin_bottom(bottom);
    Gtk::Overlay::on_size_allocate(allocation);
  }

 private:
  Gtk::ScrolledWindow& scroller_;
  Gtk::Box& column_;
  BlurHeader* header_ = nullptr;
};

SettingsScreen::SettingsScreen(const ScreenContext& context)
    : SettingsScreen(context.router, getIt.get<SettingsCubit>()) {}

SettingsScreen::SettingsScreen(std::shared_ptr<toolkit::Router> router,
                               std::shared_ptr<SettingsCubit> cubit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), router_(std::move(router)), cubit_(std::move(cubit)) {
  // The order matters: onInit() runs before build() reads the state, and shown_ is set before
  // listening starts, so the first event in show() has a state to be compared with.
  cubit_->onInit();
  build();
  shown_ = cubit_->state();
  stateWatch_ = cubit_->stream().listen([this](const SettingsState& s) { show(s); });
  if (getIt.isRegistered<AppLocaleCubit>()) {
    // Only the value label changes here; the translated texts are renewed by
    // localizationsChanged().
    localeWatch_ = getIt.get<AppLocaleCubit>()->stream().listen([this](const AppLocaleState& s) {
      if (languageValue_) languageValue_->set_text(languageDisplayName(*this, s.locale));
    });
  }
}

SettingsScreen::~SettingsScreen() {
  // Dropped first, so that pending actions and open alerts find their weak pointers expired. The
  // two watches are cancelled because their listeners capture this. The destructor cannot wait for
  // close(), so its future is left to finish by itself.
  alive_.reset();
  stateWatch_.cancel();
  localeWatch_.cancel();
  scroll_->dispose();
  toolkit::unawaited(cubit_->close());
}

void SettingsScreen::build() {
  scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller_->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_->set_shadow_type(Gtk::SHADOW_NONE);
  column_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 24);
  column_->set_margin_start(kSidePadding);
  column_->set_margin_end(kSidePadding);
  scroller_->add(*Gtk::make_managed<ScrollSurface>(*column_));
  // The controller is attached and page_ created before buildContent(), which passes scroll_ to
  // the header and hands the header to page_.
  scroll_->attach(scroller_->get_vadjustment());
  page_ = Gtk::make_managed<Page>(*scroller_, *column_);
  auto* insets = Gtk::make_managed<StableInsets>(page_);
  auto* background = Gtk::make_managed<AnimatedGradientBackground>(Assets::onboardingBg4, insets);
  pack_start(*background, Gtk::PACK_EXPAND_WIDGET);
  buildContent();
  show_all_children();
}

void SettingsScreen::localizationsChanged() {
  // Texts only: the scroll position and the holder stay.
  buildContent();
}

// Runs at first build, on a change of language and when registration changes. It replaces the
// header and everything in the column, but leaves the scroller and its adjustment alone.
void SettingsScreen::buildContent() {
  const AppLocalizations& l10n = l10nOf(*this);
  header_ = Gtk::make_managed<BlurHeader>(
      l10n.settingsTitle(), [this] { back(); }, scroll_);
  page_->setHeader(header_);

  // get_children() returns a separate vector, so destroying children does not disturb the loop.
  // sections_ and rows_ hold raw pointers into the destroyed widgets and are cleared at once;
  // autoConnect_ and languageValue_ are set again by makeRow(), which relies on both rows being
  // part of every build.
  for (Gtk::Widget* child : column_->get_children()) gtk_widget_destroy(GTK_WIDGET(child->gobj()));
  sections_.clear();
  rows_.clear();
  const SettingsState& state = cubit_->state();

  // The initial comes from the stored e-mail even without registration, while the e-mail itself is
  // shown only to registered users. A stored value starting with "g" and isRegistered false gives
  // "G" and no e-mail.
  headerCard_ = Gtk::make_managed<SettingsHeaderCard>(
      initialOf(storedEmail()), state.isRegistered ? storedEmail() : std::nullopt);
  column_->pack_start(*headerCard_, Gtk::PACK_SHRINK);

  // Makes the rows, wraps them in a section and records each id as a card and an index in it, e.g.
  // shareApp is index 1 of the general section. The index must match the order in `ids`, because
  // row() and replaceRow() find rows by it.
  auto section = [this](const std::string& title, const std::vector<Id>& ids) {
    std::vector<SettingsRow*> rows;
    rows.reserve(ids.size());
    for (Id id : ids) rows.push_back(makeRow(id));
    auto* s = Gtk::make_managed<SettingsSection>(title, rows);
    for (std::size_t i = 0; i < ids.size(); ++i) rows_[ids[i]] = {&s->card(), i};
    sections_.push_back(s);
    column_->pack_start(*s, Gtk::PACK_SHRINK);
  };
  // "VPN" reads the same in every language.
  section("VPN", {Id::autoConnect});
  section(l10n.settingsSectionAccount(), {Id::manageAccount});
  // Only one of logOut and createAccount is present at a time, so rows_ has no entry for the
  // other.
  section(
      l10n.settingsSectionGeneral(),
      {Id::language, Id::shareApp, Id::rateUs, Id::privacyPolicy, Id::termsOfUse, Id::emailSupport,
       Id::shareLogs, state.isRegistered ? Id::logOut : Id::createAccount, Id::deleteData});

  footer_ = Gtk::make_managed<VersionFooter>(versionText(l10n));
  column_->pack_start(*footer_, Gtk::PACK_SHRINK);
  // GTK 3 widgets start hidden, and show_all_children() in build() covers only the first build.
  column_->show_all();
}

Gtk::Widget* SettingsScreen::busyEnd() { return Gtk::make_managed<ProgressRing>(); }

// Builds a row from the cubit's current state, not from shown_. Making the autoConnect or language
// row also repoints autoConnect_ or languageValue_ to the new widget, so a row made here should be
// put on the screen.
SettingsRow* SettingsScreen::makeRow(Id id) {
  const AppLocalizations& l10n = l10nOf(*this);
  const SettingsState& s = cubit_->state();
  auto* self = this;
  switch (id) {
    case Id::autoConnect:
      autoConnect_ = Gtk::make_managed<AppToggle>(
          s.autoConnectWifi, [self](bool on) { self->cubit_->toggleAutoConnect(on); });
      return Gtk::make_managed<SettingsRow>(Assets::icWifi, l10n.settingsAutoConnect(), nullptr,
                                            autoConnect_);
    case Id::manageAccount:
      // While the action runs, the row has a progress ring and no tap handler, so it cannot be
      // started twice. The logOut and deleteData rows work the same way.
      if (s.manageAccountLoading) {
        return Gtk::make_managed<SettingsRow>(Assets::icGlobal, l10n.settingsManageAccount(),
                                              nullptr, busyEnd());
      }
      return Gtk::make_managed<SettingsRow>(Assets::icGlobal, l10n.settingsManageAccount(),
                                            [self] { self->run(Id::manageAccount); });
    case Id::language: {
      auto* end = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      languageValue_ = makeLabel(languageDisplayName(*this, chosenLocale()),
                                 TextStyle{15, 400, Colour::white(0.5), std::nullopt});
      end->pack_start(*languageValue_, Gtk::PACK_SHRINK);
      end->pack_start(*Gtk::make_managed<DirectionalFlip>(
                          Assets::icChevronRight.svg(16, 16, BoxFit::contain, Colour::white(0.5))),
                      Gtk::PACK_SHRINK);
      return Gtk::make_managed<SettingsRow>(
          Assets::icGlobal, l10n.settingsLanguage(), [self] { self->showLanguage(); }, end);
    }
    case Id::shareApp:
      return Gtk::make_managed<SettingsRow>(Assets::icShare, l10n.settingsShareApp(),
                                            [self] { self->run(Id::shareApp); });
    case Id::rateUs:
      return Gtk::make_managed<SettingsRow>(Assets::icStar, l10n.settingsRateUs(),
                                            [self] { self->run(Id::rateUs); });
    case Id::privacyPolicy:
      return Gtk::make_managed<SettingsRow>(Assets::icDocument, l10n.settingsPrivacyPolicy(),
                                            [self] { self->run(Id::privacyPolicy); });
    case Id::termsOfUse:
      return Gtk::make_managed<SettingsRow>(Assets::icShieldCheck, l10n.settingsTermsOfUse(),
                                            [self] { self->run(Id::termsOfUse); });
    case Id::emailSupport:
      return Gtk::make_managed<SettingsRow>(Assets::icLetter, l10n.settingsEmailSupport(),
                                            [self] { self->run(Id::emailSupport); });
    case Id::shareLogs:
      return Gtk::make_managed<SettingsRow>(Assets::icDocument, l10n.settingsShareLogs(),
                                            [self] { self->run(Id::shareLogs); });
    case Id::createAccount:
      return Gtk::make_managed<SettingsRow>(Assets::icLetter, l10n.settingsCreateAccount(), [self] {
        if (self->router_)
          toolkit::unawaited(self->router_->push(std::string(AppRoutes::register_)));
      });
    case Id::logOut:
      if (s.loggingOut) {
        return Gtk::make_managed<SettingsRow>(Assets::icPowerSolid, l10n.settingsLogOut(), nullptr,
                                              busyEnd());
      }
      // Unlike most rows, this one does not call run() directly: the action starts only once the
      // alert is confirmed.
      return Gtk::make_managed<SettingsRow>(Assets::icPowerSolid, l10n.settingsLogOut(),
                                            [self] { self->confirmLogOut(); });
    case Id::deleteData:
      if (s.deleting) {
        return Gtk::make_managed<SettingsRow>(Assets::icTrash, l10n.settingsDeleteData(), nullptr,
                                              busyEnd());
      }
      return Gtk::make_managed<SettingsRow>(Assets::icTrash, l10n.settingsDeleteData(),
                                            [self] { self->confirmDelete(); });
  }
  return nullptr;
}

// Null when the id is not in the current build. The lookup goes through the card and index rather
// than a stored row pointer, so it still finds the row after replaceRow() has swapped it.
SettingsRow* SettingsScreen::row(Id id) const {
  const auto it = rows_.find(id);
  if (it == rows_.end()) return nullptr;
  return it->second.first->rows()[it->second.second];
}

void SettingsScreen::replaceRow(Id id) {
  const auto it = rows_.find(id);
  if (it == rows_.end()) return;
  it->second.first->replaceRow(it->second.second, makeRow(id));
}

// Compares the new state with the last one shown and touches only what differs: loggingOut going
// from false to true replaces just the logOut row. shown_ is updated before the early returns, so
// the next event is compared with this one.
void SettingsScreen::show(const SettingsState& s) {
  const SettingsState before = shown_.value_or(s);
  shown_ = s;
  // A signal navigates only when it differs from the previous state's, so later states still
  // carrying it do not navigate again.
  if (s.signal && s.signal != before.signal) {
    log("Settings: " + toString(*s.signal) + " → " + std::string(AppRoutes::splash));
    if (router_) router_->go(std::string(AppRoutes::splash));
    return;
  }
  if (s.isRegistered != before.isRegistered) {
    // The account rows swap and the header is read anew.
    buildContent();
    return;
  }
  // Set without a comparison, so the toggle follows the cubit's value even if the user's tap has
  // already moved it.
  if (autoConnect_) autoConnect_->setValue(s.autoConnectWifi);
  if (s.manageAccountLoading != before.manageAccountLoading) replaceRow(Id::manageAccount);
  if (s.loggingOut != before.loggingOut) replaceRow(Id::logOut);
  if (s.deleting != before.deleting) replaceRow(Id::deleteData);
}

void SettingsScreen::back() {
  if (!router_) return;
  // With nothing to pop, for instance when settings is the first route, the header's back button
  // leads to home instead.
  if (router_->canPop()) {
    router_->pop();
  } else {
    router_->go(std::string(AppRoutes::home));
  }
}

void SettingsScreen::showLanguage() { showLanguageSheet(*this); }

// Starts the cubit action for a row. Only logOut and deleteData pass `retry` and so show an error
// alert; the other actions just log a failure. `retry` can capture plain this because guarded()
// checks `alive` before calling it.
void SettingsScreen::run(Id action) {
  std::weak_ptr<bool> alive = alive_;
  auto retry = [this, action] { reportFailure(action); };
  switch (action) {
    case Id::manageAccount:
      toolkit::unawaited(guarded(cubit_->manageAccount(), alive, nullptr, "manageAccount"));
      break;
    case Id::shareApp: {
      // The row is used without a null check because buildContent() adds shareApp and shareLogs in
      // every build.
      const std::optional<ShareOrigin> origin = originOf(row(Id::shareApp)->target());
      toolkit::unawaited(
          guarded(cubit_->shareApp(l10nOf(*this).homeShareMessage(Config::websiteBase()), origin),
                  alive, nullptr, "shareApp"));
      break;
    }
    case Id::rateUs:
      toolkit::unawaited(guarded(cubit_->rateUs(), alive, nullptr, "rateUs"));
      break;
    case Id::privacyPolicy:
      toolkit::unawaited(guarded(cubit_->openPrivacy(), alive, nullptr, "openPrivacy"));
      break;
    case Id::termsOfUse:
      toolkit::unawaited(guarded(cubit_->openTerms(), alive, nullptr, "openTerms"));
      break;
    case Id::emailSupport:
      toolkit::unawaited(guarded(cubit_->emailSupport(), alive, nullptr, "emailSupport"));
      break;
    case Id::shareLogs: {
      const std::optional<ShareOrigin> origin = originOf(row(Id::shareLogs)->target());
      toolkit::unawaited(guarded(cubit_->shareLogs(origin), alive, nullptr, "shareLogs"));
      break;
    }
    case Id::logOut:
      toolkit::unawaited(guarded(cubit_->logOut(), alive, retry, "logOut"));
      break;
    case Id::deleteData:
      toolkit::unawaited(guarded(cubit_->deleteAllData(), alive, retry, "deleteAllData"));
      break;
    // autoConnect, language and createAccount have handlers of their own in makeRow() and do not
    // come through here.
    default:
      break;
  }
}

// Closes the retry loop: run() fails, guarded() calls this, and the alert's button calls run()
// with the same action again, as often as the user asks.
void SettingsScreen::reportFailure(Id action) {
  // The user confirmed already: trying again needs no second confirmation.
  std::weak_ptr<bool> alive = alive_;
  toolkit::unawaited(showErrorAlert(*this, std::nullopt, [this, action, alive] {
    if (!alive.expired()) run(action);
  }));
}

void SettingsScreen::confirmLogOut() {
  const AppLocalizations& l10n = l10nOf(*this);
  AppAlertOptions options;
  options.icon = [] {
    return Assets::icPowerSolid.svg(kAlertIconSide, kAlertIconSide, BoxFit::contain,
                                    Colour::white(1));
  };
  // The alert is not awaited and may outlive the screen, so its button checks the weak pointer
  // before using this.
  std::weak_ptr<bool> alive = alive_;
  options.onPrimary = [this, alive] {
    if (!alive.expired()) run(Id::logOut);
  };
  options.secondaryLabel = l10n.alertCancel();
  toolkit::unawaited(showAppAlert(*this, l10n.settingsLogOutTitle(), l10n.settingsLogOutMessage(),
                                  l10n.settingsLogOutConfirm(), std::move(options)));
}

// Follows the same path as confirmLogOut(): nothing is deleted until the primary button leads to
// run(Id::deleteData).
void SettingsScreen::confirmDelete() {
  const AppLocalizations& l10n = l10nOf(*this);
  AppAlertOptions options;
  options.icon = [] {
    return Assets::icTrash.svg(kAlertIconSide, kAlertIconSide, BoxFit::contain, Colour::white(1));
  };
  std::weak_ptr<bool> alive = alive_;
  options.onPrimary = [this, alive] {
    if (!alive.expired()) run(Id::deleteData);
  };
  options.secondaryLabel = l10n.alertCancel();
  toolkit::unawaited(showAppAlert(*this, l10n.settingsDeleteTitle(), l10n.settingsDeleteMessage(),
                                  l10n.settingsDeleteConfirm(), std::move(options)));
}

// Ties the settings route to a factory; the screen it makes is managed, so the container it is
// added to owns it.
void registerSettingsScreen() {
  registerScreen(AppRoutes::settings,
                 [](const ScreenContext& c) { return Gtk::make_managed<SettingsScreen>(c); });
}

}  // namespace kelbo::app
