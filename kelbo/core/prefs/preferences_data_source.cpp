/*
 * Maps typed reads and writes of the application's settings onto string keys in one shared
 * PreferenceStore. A getter looks its key up on the spot and either passes the optional result on
 * or puts a default in its place. A setter runs the store call first and only then wraps the
 * finished status through Done(), so the work is over before the caller holds the future. Nothing
 * is cached here: store_ is the only state, and objects that share a store see each other's
 * values.
 */
#include "kelbo/core/prefs/preferences_data_source.h"

namespace kelbo::app {

namespace {

// A key is the only link to a value already on disk: after a rename the old value is no longer
// found and the getter falls back to its default. In the file each key carries a prefix, so this
// one appears as "kelbo.onboarded".
constexpr std::string_view kOnboarded = "onboarded";
constexpr std::string_view kPrivacyAccepted = "privacy_accepted";
constexpr std::string_view kKillSwitchEnabled = "kill_switch_enabled";
constexpr std::string_view kKillSwitchOsConfigured = "kill_switch_os_configured";
constexpr std::string_view kKillSwitchPushEnabled = "kill_switch_push_enabled";
constexpr std::string_view kAutoConnectWifi = "auto_connect_wifi";
constexpr std::string_view kNotificationsAsked = "notifications_asked";
constexpr std::string_view kRateUsShown = "rate_us_shown";
constexpr std::string_view kSelectedServerId = "selected_server_id";
constexpr std::string_view kSelectedServerHost = "selected_server_host";
constexpr std::string_view kLastServerId = "last_server_id";
constexpr std::string_view kLastServerHost = "last_server_host";
constexpr std::string_view kSessionStartedAt = "session_started_at";
constexpr std::string_view kUpdatePromptedBuild = "update_prompted_build";
constexpr std::string_view kAuthUserId = "auth_user_id";
constexpr std::string_view kAuthEmail = "auth_email";
constexpr std::string_view kPendingAutoLoginUserId = "pending_auto_login_user_id";
constexpr std::string_view kAppLocale = "app_locale";
constexpr std::string_view kMultiHopChain = "multi_hop_chain";
constexpr std::string_view kMultiHopDialledChain = "multi_hop_dialled_chain";

// Turns a status that is already known into a completed future. A failed status travels as the
// future's value, not as an exception, so callers must look at the status itself.
toolkit::Future<base::Status> Done(base::Status status) {
  return toolkit::Future<base::Status>::fromValue(std::move(status));
}

}  // namespace

// The fallback covers more than a missing key: a value of another kind, such as the string "yes",
// also reads as false.
bool PreferencesDataSource::isOnboarded() const {
  return store_->getBool(kOnboarded).value_or(false);
}
// Takes no argument because the flag only goes one way; within this class only clearAll() brings
// it back to false.
toolkit::Future<base::Status> PreferencesDataSource::setOnboarded() {
  return Done(store_->set(kOnboarded, true));
}
bool PreferencesDataSource::hasAcceptedPrivacy() const {
  return store_->getBool(kPrivacyAccepted).value_or(false);
}
toolkit::Future<base::Status> PreferencesDataSource::setPrivacyAccepted() {
  return Done(store_->set(kPrivacyAccepted, true));
}

// The three kill switch flags live under separate keys, and setting one leaves the other two as
// they were. Code that needs them to agree has to write each of them.
bool PreferencesDataSource::killSwitchEnabled() const {
  return store_->getBool(kKillSwitchEnabled).value_or(false);
}
toolkit::Future<base::Status> PreferencesDataSource::setKillSwitchEnabled(bool value) {
  return Done(store_->set(kKillSwitchEnabled, value));
}
bool PreferencesDataSource::killSwitchOsConfigured() const {
  return store_->getBool(kKillSwitchOsConfigured).value_or(false);
}
toolkit::Future<base::Status> PreferencesDataSource::setKillSwitchOsConfigured(bool value) {
  return Done(store_->set(kKillSwitchOsConfigured, value));
}
bool PreferencesDataSource::killSwitchPushEnabled() const {
  return store_->getBool(kKillSwitchPushEnabled).value_or(false);
}
toolkit::Future<base::Status> PreferencesDataSource::setKillSwitchPushEnabled(bool value) {
  return Done(store_->set(kKillSwitchPushEnabled, value));
}
bool PreferencesDataSource::autoConnectWifi() const {
  return store_->getBool(kAutoConnectWifi).value_or(false);
}
toolkit::Future<base::Status> PreferencesDataSource::setAutoConnectWifi(bool value) {
  return Done(store_->set(kAutoConnectWifi, value));
}

toolkit::Future<base::Status> PreferencesDataSource::setNotificationsAsked() {
  return Done(store_->set(kNotificationsAsked, true));
}
bool PreferencesDataSource::rateUsShown() const {
  return store_->getBool(kRateUsShown).value_or(false);
}

// No default is filled in, so a caller can tell "nothing selected" from a stored id of 0.
std::optional<int64_t> PreferencesDataSource::selectedServerId() const {
  return store_->getInt(kSelectedServerId);
}
std::optional<std::string> PreferencesDataSource::selectedServerHost() const {
  return store_->getString(kSelectedServerHost);
}
toolkit::Future<base::Status> PreferencesDataSource::setSelectedServer(int64_t serverId) {
  // The caller gives only the id; the host is the same constant for every server.
  // setSelectedServer(7) therefore stores 7 and "vpn2", and because both go through one setAll()
  // the file does not get a new id without its host.
  return Done(store_->setAll({{std::string(kSelectedServerId), serverId},
                              {std::string(kSelectedServerHost), std::string(kServerHost)}}));
}
std::optional<int64_t> PreferencesDataSource::lastServerId() const {
  return store_->getInt(kLastServerId);
}
// Unlike the selected server, the last server's id and host are two independent writes. A caller
// that wants both must also call setLastServerHost().
toolkit::Future<base::Status> PreferencesDataSource::setLastServerId(int64_t serverId) {
  return Done(store_->set(kLastServerId, serverId));
}
std::optional<std::string> PreferencesDataSource::lastServerHost() const {
  return store_->getString(kLastServerHost);
}
toolkit::Future<base::Status> PreferencesDataSource::setLastServerHost() {
  return Done(store_->set(kLastServerHost, std::string(kServerHost)));
}

std::optional<PreferencesDataSource::TimePoint> PreferencesDataSource::sessionStartedAt() const {
  auto ms = store_->getInt(kSessionStartedAt);
  // Absence has its own result because a stored 0 is a valid time, the epoch itself.
  if (!ms) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(*ms)));
}
toolkit::Future<base::Status> PreferencesDataSource::setSessionStartedAt(TimePoint startedAt) {
  // floor and duration_cast differ before the epoch: -1500 microseconds becomes -2 ms with floor,
  // but a cast would cut it to -1 ms. After the epoch both give the same number.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(startedAt.time_since_epoch());
  return Done(store_->set(kSessionStartedAt, static_cast<int64_t>(ms.count())));
}
// Removes the key rather than writing 0, which would read back as a session begun in 1970.
toolkit::Future<base::Status> PreferencesDataSource::clearSessionStartedAt() {
  return Done(store_->remove(kSessionStartedAt));
}

std::optional<int64_t> PreferencesDataSource::updatePromptedBuild() const {
  return store_->getInt(kUpdatePromptedBuild);
}
toolkit::Future<base::Status> PreferencesDataSource::setUpdatePromptedBuild(int64_t build) {
  return Done(store_->set(kUpdatePromptedBuild, build));
}

std::optional<std::string> PreferencesDataSource::userId() const {
  return store_->getString(kAuthUserId);
}
// The text is copied into a string of its own, so the view only has to stay valid during the call.
toolkit::Future<base::Status> PreferencesDataSource::setUserId(std::string_view uid) {
  return Done(store_->set(kAuthUserId, std::string(uid)));
}
std::optional<std::string> PreferencesDataSource::email() const {
  return store_->getString(kAuthEmail);
}
toolkit::Future<base::Status> PreferencesDataSource::setEmail(std::string_view email) {
  return Done(store_->set(kAuthEmail, std::string(email)));
}
std::optional<std::string> PreferencesDataSource::pendingAutoLoginUserId() const {
  return store_->getString(kPendingAutoLoginUserId);
}
// Kept apart from the signed-in user's id: the two keys can hold different ids at the same time.
toolkit::Future<base::Status> PreferencesDataSource::setPendingAutoLoginUserId(
    std::string_view uid) {
  return Done(store_->set(kPendingAutoLoginUserId, std::string(uid)));
}
toolkit::Future<base::Status> PreferencesDataSource::clearPendingAutoLoginUserId() {
  return Done(store_->remove(kPendingAutoLoginUserId));
}

std::optional<std::string> PreferencesDataSource::appLocaleCode() const {
  return store_->getString(kAppLocale);
}
toolkit::Future<base::Status> PreferencesDataSource::setAppLocaleCode(
    const std::optional<std::string>& code) {
  if (!code) return Done(store_->remove(kAppLocale));
  return Done(store_->set(kAppLocale, *code));
}

// A chain that was never stored and one stored as empty look the same to the caller.
std::vector<std::string> PreferencesDataSource::multiHopChain() const {
  return store_->getStringList(kMultiHopChain).value_or(std::vector<std::string>{});
}
toolkit::Future<base::Status> PreferencesDataSource::setMultiHopChain(
    const std::vector<std::string>& chain) {
  // Replaces the whole list and keeps its order. There is no separate clear method; passing an
  // empty list has that effect for readers.
  return Done(store_->set(kMultiHopChain, chain));
}
std::vector<std::string> PreferencesDataSource::multiHopDialledChain() const {
  return store_->getStringList(kMultiHopDialledChain).value_or(std::vector<std::string>{});
}
toolkit::Future<base::Status> PreferencesDataSource::setMultiHopDialledChain(
    const std::vector<std::string>& chain) {
  return Done(store_->set(kMultiHopDialledChain, chain));
}

toolkit::Future<base::Status> PreferencesDataSource::clearAuthIdentity() {
  // A default status counts as success, so this holds "no failure yet" until the loop finds one.
  base::Status first;
  for (std::string_view key : {kAuthUserId, kAuthEmail, kPendingAutoLoginUserId}) {
    auto ok = store_->remove(key);
    // Only the first failure is kept, and the loop goes on regardless. If removing the e-mail and
    // then the pending id both fail, the e-mail's error is returned.
    if (!ok && first) first = ok;
  }
  return Done(std::move(first));
}

// Reaches well beyond the account: the locale, server choice and kill switch flags go too. Use
// clearAuthIdentity() where those must survive.
toolkit::Future<base::Status> PreferencesDataSource::clearAll() { return Done(store_->clear()); }

}  // namespace kelbo::app
