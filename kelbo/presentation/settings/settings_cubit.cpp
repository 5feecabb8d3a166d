/*
 * Runs the settings screen's actions over the preference, share, link and account services and
 * publishes their progress as states. The long actions share one pattern: leave at once if the
 * cubit is closed or the action is busy, raise a busy flag before the first wait, and check
 * isClosed again after it before changing the state. Log-out and deletion both sign out first and
 * clear stored data after that, then end in signal. They differ on failed clearing: log-out
 * records it and goes on, deletion gathers the failures and throws.
 */
#include "kelbo/presentation/settings/settings_cubit.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "kelbo/core/config/config.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/data/account/account_session_service.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/toolkit/log_text.h"

namespace kelbo::app {
namespace {

void log(const std::string& line) { core::CrashLog::write(line); }

// Each failure adds " path (error);" and the last semicolon is dropped, so one failure reads "...:
// preferences (reason)". The list is expected to hold at least one entry.
std::string describe(const std::vector<AppDataWiper::Failure>& failures) {
  std::string out = "some local data could not be removed:";
  for (const auto& f : failures) out += " " + f.path + " (" + f.error + ");";
  out.pop_back();
  return out;
}

// The last "/"-separated part of a path.
std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  // "/a/b.log" gives "b.log"; a path without a slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The base class is built before the member, so describe reads the list before it is moved away.
DeleteAllDataError::DeleteAllDataError(std::vector<AppDataWiper::Failure> failures)
    : std::runtime_error(describe(failures)), failures_(std::move(failures)) {}

SettingsCubit::SettingsCubit(std::shared_ptr<PreferencesDataSource> preferences,
                             std::shared_ptr<ShareService> share,
                             std::shared_ptr<UrlLauncherService> urls,
                             std::shared_ptr<AuthRepository> auth,
                             std::shared_ptr<AccountSessionService> accountSession)
    : SettingsCubit(std::move(preferences), std::move(share), std::move(urls), std::move(auth),
                    std::move(accountSession), AppDataWiper::forCurrentUser()) {}

// The base class is built first, so the preferences and auth pointers are read for the starting
// state before they are moved into the members.
SettingsCubit::SettingsCubit(std::shared_ptr<PreferencesDataSource> preferences,
                             std::shared_ptr<ShareService> share,
                             std::shared_ptr<UrlLauncherService> urls,
                             std::shared_ptr<AuthRepository> auth,
                             std::shared_ptr<AccountSessionService> accountSession,
                             AppDataWiper wiper)
    : Cubit(SettingsState{.autoConnectWifi = preferences->autoConnectWifi(),
                          .isRegistered = auth->isRegistered()}),
      preferences_(std::move(preferences)),
      share_(std::move(share)),
      urls_(std::move(urls)),
      auth_(std::move(auth)),
      accountSession_(std::move(accountSession)),
      wiper_(std::move(wiper)) {}

// Covers an owner that lets the cubit go without calling close().
SettingsCubit::~SettingsCubit() { registeredWatch_.cancel(); }

// Kept out of the constructor because self() needs the shared_ptr that owns the cubit, which does
// not exist yet there. The callback holds a weak pointer, since the cubit owns the subscription
// and a strong one could keep it alive for good.
void SettingsCubit::onInit() {
  std::weak_ptr<SettingsCubit> weak = self<SettingsCubit>();
  registeredWatch_ = auth_->observeRegistered().listen([weak](const bool& registered) {
    auto cubit = weak.lock();
    // A repeated value is dropped without a log line or a new state.
    if (!cubit || cubit->isClosed() || registered == cubit->state().isRegistered) return;
    log(std::string("Settings: isRegistered → ") + toolkit::boolText(registered) +
        " (account rows updated)");
    cubit->update({.isRegistered = registered});
  });
}

toolkit::Future<void> SettingsCubit::close() {
  registeredWatch_.cancel();
  return Cubit::close();
}

void SettingsCubit::signal(SettingsSignal s) {
  if (isClosed()) {
    log("signal " + toString(s) + " dropped — cubit closed");
    return;
  }
  // Two steps: one state carries the signal and a following one clears it, so later states copied
  // from the current one do not repeat it.
  pulse({.signal = s}, {.clearSignal = true});
}

void SettingsCubit::toggleAutoConnect(bool value) {
  if (isClosed()) return;
  // The switch shows the new value at once; the store finishes its write behind it.
  toolkit::unawaited(preferences_->setAutoConnectWifi(value));
  update({.autoConnectWifi = value});
}

toolkit::Future<void> SettingsCubit::manageAccount() {
  return openWebAccount(Config::manageAccountUrl(websiteLanguageCode()));
}

toolkit::Future<void> SettingsCubit::openWebAccount(std::string url) {
  // Keeps the cubit alive until the coroutine ends, even if the screen drops its own pointer
  // during the wait.
  auto self = this->template self<SettingsCubit>();
  if (isClosed() || state().manageAccountLoading) co_return;
  update({.manageAccountLoading = true});
  const std::optional<std::string> token = co_await auth_->mintManageAccountToken();
  // After a close nothing is opened and the loading flag stays as it was, because a closed cubit
  // must not emit.
  if (isClosed()) co_return;
  update({.manageAccountLoading = false});
  // The token goes into the query as minted; the log line shows the bare address.
  const std::string address = token ? url + "?" + "loginToken" + "=" + *token : url;
  log("ManageAccount: opening " + url + " " + (token ? "with" : "without") +
      " an auto-login token");
  toolkit::unawaited(urls_->openInAppBrowser(address));
}

toolkit::Future<void> SettingsCubit::shareApp(std::string text, std::optional<ShareOrigin> origin) {
  return share_->share(std::move(text), origin);
}

toolkit::Future<void> SettingsCubit::rateUs() {
  return urls_->openExternal(std::string(Config::websiteBase()));
}

toolkit::Future<void> SettingsCubit::openPrivacy() {
  return urls_->openInAppBrowser(Config::privacyPolicyUrl(websiteLanguageCode()));
}

toolkit::Future<void> SettingsCubit::openTerms() {
  return urls_->openInAppBrowser(Config::termsOfUseUrl(websiteLanguageCode()));
}

toolkit::Future<void> SettingsCubit::emailSupport() {
  return urls_->openExternal(Config::supportMailto());
}

// The guard is a plain member and not part of the state, so setting it emits nothing; the screen
// reads it through sharingLogs().
toolkit::Future<void> SettingsCubit::shareLogs(std::optional<ShareOrigin> origin) {
  auto self = this->template self<SettingsCubit>();
  if (sharingLogs_) {
    log("T4R-176: Share Logs tapped again while the first is preparing");
    co_return;
  }
  sharingLogs_ = true;
  // The failure is held back so that the flag is reset in one place for both outcomes; otherwise
  // one failed share would block the later ones.
  std::exception_ptr failure;
  try {
    co_await shareLogsBody(origin);
  } catch (...) {
    failure = std::current_exception();
  }
  sharingLogs_ = false;
  if (failure) std::rethrow_exception(failure);
}

toolkit::Future<void> SettingsCubit::shareLogsBody(std::optional<ShareOrigin> origin) {
  auto self = this->template self<SettingsCubit>();
  log(std::string("T4R-176: Share Logs tapped (origin=") + toolkit::boolText(origin.has_value()) +
      ")");
  // Has to finish before the paths are read, so that the list reflects what the refresh brought
  // in.
  co_await core::CrashLog::refreshBeforeShare();
  const std::vector<std::string> paths = core::CrashLog::paths();
  std::string names;
  // Only the file names go into the log line, not their folders: "/x/a.log" and "/y/b.log" give
  // "a.log, b.log".
  for (const auto& p : paths) names += (names.empty() ? "" : ", ") + baseName(p);
  log("T4R-176: Share Logs files: " + names);
  if (paths.empty()) {
    log("shareLogs: diagnostic log not available yet");
    co_return;
  }
  log(fmt::format("T4R-19: shareLogs sharing {} file(s), diagnostic log is {} bytes", paths.size(),
                  core::CrashLog::sizeBytes()));
  const bool completed = co_await share_->shareFiles(paths);
  log(std::string("T4R-19: share sheet completed=") + toolkit::boolText(completed) +
      " (log kept, never wiped)");
}

toolkit::Future<void> SettingsCubit::logOut() {
  auto self = this->template self<SettingsCubit>();
  if (isClosed() || state().loggingOut) co_return;
  log(std::string("logOut: start (registered=") + toolkit::boolText(state().isRegistered) + ")");
  // Raised before the first wait, so a second tap meets the check above and returns.
  update({.loggingOut = true});
  trackEvent("Logout");
  try {
    // Signing out comes first: if it throws, the stored identity is still untouched when the user
    // tries again.
    co_await accountSession_->disconnectAndSignOut("logOut");
    const base::Status cleared = co_await preferences_->clearAuthIdentity();
    // The session itself is gone by now; a stale stored e-mail must not keep the user here.
    if (!cleared) log("logOut: stored identity not cleared: " + cleared.error().message());
  } catch (...) {
    // Leave the row usable again so the user can retry.
    if (!isClosed()) update({.loggingOut = false});
    throw;
  }
  log("logOut: auth cleared → Splash (new anonymous user)");
  // loggingOut stays true after a success, which keeps the row busy until the screen leaves.
  signal(SettingsSignal::loggedOut);
}

toolkit::Future<void> SettingsCubit::deleteAllData() {
  auto self = this->template self<SettingsCubit>();
  if (isClosed() || state().deleting) co_return;
  log(std::string("deleteAllData: start (registered=") + toolkit::boolText(state().isRegistered) +
      ")");
  update({.deleting = true});
  // Failures are gathered and not thrown at once, so preferences that cannot be cleared do not
  // stop the file removal after them.
  std::vector<AppDataWiper::Failure> failures;
  try {
    co_await accountSession_->disconnectAndSignOut("deleteAllData");
    const base::Status cleared = co_await preferences_->clearAll();
    if (!cleared) {
      // "preferences" stands where the other entries have a file path; callers that show the path
      // must expect it.
      failures.push_back({"preferences", cleared.error().message()});
    }
    // What the preferences and the sign-out do not reach: the session file when its removal
    // failed, set-aside preference files, leftovers of interrupted writes.
    for (auto& f : wiper_.wipe()) failures.push_back(std::move(f));
  } catch (...) {
    if (!isClosed()) update({.deleting = false});
    throw;
  }
  if (!failures.empty()) {
    for (const auto& f : failures) {
      log("deleteAllData: could not remove " + f.path + ": " + f.error);
    }
    log(fmt::format("deleteAllData: {} item(s) left behind — not reporting success",
                    failures.size()));
    // Cleared before the throw, so a retry gets past the busy check at the top.
    if (!isClosed()) update({.deleting = false});
    throw DeleteAllDataError(std::move(failures));
  }
  log("deleteAllData: local data wiped → Splash");
  signal(SettingsSignal::dataDeleted);
}

}  // namespace kelbo::app
