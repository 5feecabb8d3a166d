// The one typed gate to the application's persisted preferences: every preference key of the
// application is named here and nowhere else. Getters read the loaded copy at once and give
// the key's default when it is absent; every setter's future completes once the store has
// written its file, with the error as its value when it could not (the value stays changed for
// the rest of the run). The futures never fail. The file is small and written at once, so they
// are complete on return; callers still await them, or ignore() them when they do not care.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo/core/prefs/preference_store.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

class PreferencesDataSource {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The host of every server of the daemon's catalog.
  static constexpr std::string_view kServerHost = "vpn2";

  explicit PreferencesDataSource(std::shared_ptr<PreferenceStore> store)
      : store_(std::move(store)) {}

  bool isOnboarded() const;
  toolkit::Future<base::Status> setOnboarded();
  bool hasAcceptedPrivacy() const;
  toolkit::Future<base::Status> setPrivacyAccepted();

  bool killSwitchEnabled() const;
  toolkit::Future<base::Status> setKillSwitchEnabled(bool value);
  bool killSwitchOsConfigured() const;
  toolkit::Future<base::Status> setKillSwitchOsConfigured(bool value);
  bool killSwitchPushEnabled() const;
  toolkit::Future<base::Status> setKillSwitchPushEnabled(bool value);
  bool autoConnectWifi() const;
  toolkit::Future<base::Status> setAutoConnectWifi(bool value);

  toolkit::Future<base::Status> setNotificationsAsked();
  bool rateUsShown() const;

  std::optional<int64_t> selectedServerId() const;
  std::optional<std::string> selectedServerHost() const;
  // Writes the id and the host together, in one write of the file.
  toolkit::Future<base::Status> setSelectedServer(int64_t serverId);
  std::optional<int64_t> lastServerId() const;
  toolkit::Future<base::Status> setLastServerId(int64_t serverId);
  std::optional<std::string> lastServerHost() const;
  toolkit::Future<base::Status> setLastServerHost();

  // Stored as whole milliseconds since the Unix epoch, rounded towards the past.
  std::optional<TimePoint> sessionStartedAt() const;
  toolkit::Future<base::Status> setSessionStartedAt(TimePoint startedAt);
  toolkit::Future<base::Status> clearSessionStartedAt();

  std::optional<int64_t> updatePromptedBuild() const;
  toolkit::Future<base::Status> setUpdatePromptedBuild(int64_t build);

  std::optional<std::string> userId() const;
  toolkit::Future<base::Status> setUserId(std::string_view uid);
  std::optional<std::string> email() const;
  toolkit::Future<base::Status> setEmail(std::string_view email);
  std::optional<std::string> pendingAutoLoginUserId() const;
  toolkit::Future<base::Status> setPendingAutoLoginUserId(std::string_view uid);
  toolkit::Future<base::Status> clearPendingAutoLoginUserId();

  // None follows the device's language.
  std::optional<std::string> appLocaleCode() const;
  toolkit::Future<base::Status> setAppLocaleCode(const std::optional<std::string>& code);

  std::vector<std::string> multiHopChain() const;
  toolkit::Future<base::Status> setMultiHopChain(const std::vector<std::string>& chain);
  std::vector<std::string> multiHopDialledChain() const;
  toolkit::Future<base::Status> setMultiHopDialledChain(const std::vector<std::string>& chain);

  // Sign-out: the account's user id, e-mail and pending auto-login, one after another. Every
  // removal is attempted; the first failure is returned.
  toolkit::Future<base::Status> clearAuthIdentity();
  // Removes every preference in one rewrite of the file.
  toolkit::Future<base::Status> clearAll();

 private:
  std::shared_ptr<PreferenceStore> store_;
};

}  // namespace kelbo::app
