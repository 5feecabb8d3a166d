// The one typed gate to the application's persisted preferences: every preference key of the
// application is named here and nowhere else. Getters read the loaded copy at once and give
// the key's default when it is absent; every setter returns once the store has written its
// file, with the error when it could not (the value stays changed for the rest of the run).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo/data/datasources/local/preference_store.h"

namespace kelbo::app {

class PreferencesDataSource {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The host of every server of the daemon's catalog.
  static constexpr std::string_view kServerHost = "vpn2";

  explicit PreferencesDataSource(std::shared_ptr<PreferenceStore> store) : store_(std::move(store)) {}

  bool isOnboarded() const;
  base::Status setOnboarded();
  bool hasAcceptedPrivacy() const;
  base::Status setPrivacyAccepted();

  bool killSwitchEnabled() const;
  base::Status setKillSwitchEnabled(bool value);
  bool killSwitchOsConfigured() const;
  base::Status setKillSwitchOsConfigured(bool value);
  bool killSwitchPushEnabled() const;
  base::Status setKillSwitchPushEnabled(bool value);
  bool autoConnectWifi() const;
  base::Status setAutoConnectWifi(bool value);

  base::Status setNotificationsAsked();
  bool rateUsShown() const;

  std::optional<int64_t> selectedServerId() const;
  std::optional<std::string> selectedServerHost() const;
  // Writes the id and the host together, in one write of the file.
  base::Status setSelectedServer(int64_t serverId);
  std::optional<int64_t> lastServerId() const;
  base::Status setLastServerId(int64_t serverId);
  std::optional<std::string> lastServerHost() const;
  base::Status setLastServerHost();

  // Stored as whole milliseconds since the Unix epoch, rounded towards the past.
  std::optional<TimePoint> sessionStartedAt() const;
  base::Status setSessionStartedAt(TimePoint startedAt);
  base::Status clearSessionStartedAt();

  std::optional<int64_t> updatePromptedBuild() const;
  base::Status setUpdatePromptedBuild(int64_t build);

  std::optional<std::string> userId() const;
  base::Status setUserId(std::string_view uid);
  std::optional<std::string> email() const;
  base::Status setEmail(std::string_view email);
  std::optional<std::string> pendingAutoLoginUserId() const;
  base::Status setPendingAutoLoginUserId(std::string_view uid);
  base::Status clearPendingAutoLoginUserId();

  // None follows the device's language.
  std::optional<std::string> appLocaleCode() const;
  base::Status setAppLocaleCode(const std::optional<std::string>& code);

  std::vector<std::string> multiHopChain() const;
  base::Status setMultiHopChain(const std::vector<std::string>& chain);
  std::vector<std::string> multiHopDialledChain() const;
  base::Status setMultiHopDialledChain(const std::vector<std::string>& chain);

  // Sign-out: the account's user id, e-mail and pending auto-login, one after another. Every
  // removal is attempted; the first failure is returned.
  base::Status clearAuthIdentity();
  // Removes every preference in one rewrite of the file.
  base::Status clearAll();

 private:
  std::shared_ptr<PreferenceStore> store_;
};

}  // namespace kelbo::app
