// The settings screen's state holder: the auto-connect preference, whether the account is a
// registered one, the busy flags of the long actions, and every action of the screen. After a
// log-out or a deletion it sends the screen a one-shot signal; it never navigates itself.
//
// Own it through std::shared_ptr (the service locator makes a new one per screen), call
// onInit() once and close() it when the screen leaves.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelbo/core/links/share_service.h"
#include "kelbo/data/local_data/app_data_wiper.h"
#include "kelbo/presentation/settings/settings_state.h"
#include "kelbo/toolkit/cubit.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AccountSessionService;
class AuthRepository;
class PreferencesDataSource;
class UrlLauncherService;

// Some of the local data could not be removed; `failures` names each path and why.
class DeleteAllDataError : public std::runtime_error {
 public:
  explicit DeleteAllDataError(std::vector<AppDataWiper::Failure> failures);
  const std::vector<AppDataWiper::Failure>& failures() const { return failures_; }

 private:
  std::vector<AppDataWiper::Failure> failures_;
};

class SettingsCubit : public toolkit::Cubit<SettingsState> {
 public:
  SettingsCubit(std::shared_ptr<PreferencesDataSource> preferences,
                std::shared_ptr<ShareService> share, std::shared_ptr<UrlLauncherService> urls,
                std::shared_ptr<AuthRepository> auth,
                std::shared_ptr<AccountSessionService> accountSession);
  // With the folders "delete all data" clears given (tests); the one above takes the user's.
  SettingsCubit(std::shared_ptr<PreferencesDataSource> preferences,
                std::shared_ptr<ShareService> share, std::shared_ptr<UrlLauncherService> urls,
                std::shared_ptr<AuthRepository> auth,
                std::shared_ptr<AccountSessionService> accountSession, AppDataWiper wiper);
  ~SettingsCubit() override;

  // Starts following whether the account is registered.
  void onInit();
  toolkit::Future<void> close() override;

  void toggleAutoConnect(bool value);
  // Opens the web account page, signed in when a login token can be minted.
  toolkit::Future<void> manageAccount();
  toolkit::Future<void> shareApp(std::string text, std::optional<ShareOrigin> origin = {});
  toolkit::Future<void> rateUs();
  toolkit::Future<void> openPrivacy();
  toolkit::Future<void> openTerms();
  toolkit::Future<void> emailSupport();
  // Gathers the diagnostic logs; one share at a time.
  toolkit::Future<void> shareLogs(std::optional<ShareOrigin> origin = {});
  toolkit::Future<void> logOut();
  // Signs out, clears every preference and removes the application's other files (the
  // diagnostic logs stay). Fails with DeleteAllDataError, the busy flag cleared and no signal
  // sent, when something could not be removed; the caller may simply try again.
  toolkit::Future<void> deleteAllData();

  bool sharingLogs() const { return sharingLogs_; }

 private:
  void signal(SettingsSignal signal);
  toolkit::Future<void> openWebAccount(std::string url);
  toolkit::Future<void> shareLogsBody(std::optional<ShareOrigin> origin);
  void update(const SettingsState::Changes& changes) { emit(state().copyWith(changes)); }

  std::shared_ptr<PreferencesDataSource> preferences_;
  std::shared_ptr<ShareService> share_;
  std::shared_ptr<UrlLauncherService> urls_;
  std::shared_ptr<AuthRepository> auth_;
  std::shared_ptr<AccountSessionService> accountSession_;
  AppDataWiper wiper_;
  toolkit::StreamSubscription registeredWatch_;
  bool sharingLogs_ = false;
};

}  // namespace kelbo::app
