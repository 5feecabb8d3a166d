// What the router's suites share: a clean locator, captured log lines, in-memory preferences
// and an account whose sign-in state the test sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preference_store.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/presentation/router/deep_link_router.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app::testing {

// Futures here come back already completed: session lookups hold no value, while sign-in,
// registration, password reset and auto-login hold an AuthException, so a suite meets those
// outcomes without a server.
class FakeAuthRepository : public AuthRepository {
 public:
  // Writing this field directly changes what isRegistered() answers but sends no event;
  // setRegistered() does both.
  bool registered = false;

  toolkit::Future<std::optional<AuthResult>> ensureSignedIn() override { return none(); }
  toolkit::Future<std::optional<AuthResult>> currentSession() override { return none(); }
  // Leaves `registered` as it is, so a test that needs the account to change after a sign-out
  // calls setRegistered(false) itself.
  toolkit::Future<void> signOut() override { return toolkit::makeReadyFuture(); }
  bool isRegistered() const override { return registered; }
  toolkit::Stream<bool> observeRegistered() override { return changes_.stream(); }
  toolkit::Future<AuthResult> login(std::string, std::string) override {
    return fail<AuthResult>();
  }
  toolkit::Future<AuthResult> register_(std::string, std::string) override {
    return fail<AuthResult>();
  }
  toolkit::Future<void> sendPasswordReset(std::string) override { return fail<void>(); }
  toolkit::Future<AutoLoginOutcome> autoLoginWithUserId(std::string) override {
    return fail<AutoLoginOutcome>();
  }
  toolkit::Future<std::optional<std::string>> mintManageAccountToken() override {
    return toolkit::Future<std::optional<std::string>>::fromValue(std::nullopt);
  }

  // Changes the account's kind and tells whoever follows it.
  void setRegistered(bool r) {
    // Set before the event goes out, so a listener that asks isRegistered() in response reads the
    // new value.
    registered = r;
    changes_.add(r);
  }

 protected:
  static toolkit::Future<std::optional<AuthResult>> none() {
    return toolkit::Future<std::optional<AuthResult>>::fromValue(std::nullopt);
  }
  // The error travels inside the future, so the call itself returns normally and the caller meets
  // the exception when it takes the result.
  template <class T>
  static toolkit::Future<T> fail() {
    return toolkit::Future<T>::fromError(
        std::make_exception_ptr(AuthException(AuthError::unknown)));
  }

 private:
  toolkit::StreamController<bool> changes_;
};

// SetUp() leaves the locator empty; a test that needs the services calls registerServices()
// itself, so the state before start-up can be tested too.
class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    getIt.reset();
    // The sink captures this fixture, which is why TearDown() has to take it away before `lines`
    // is destroyed.
    setShellLogSinkForTesting([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // Runs first because work still queued on the loop may log or look up a service, and both the
    // sink and the locator are still in place here.
    toolkit::drainLoop();
    setShellLogSinkForTesting(nullptr);
    getIt.reset();
  }

  // What the start-up's set-up of the services leaves behind, as far as links care.
  void registerServices() {
    store = PreferenceStore::InMemory("test");
    getIt.registerSingleton<PreferenceStore>(store);
    getIt.registerLazySingleton<PreferencesDataSource>(
        [] { return std::make_shared<PreferencesDataSource>(getIt.get<PreferenceStore>()); });
    getIt.registerSingleton<AuthRepository>(auth);
    // Only its presence counts here.
    getIt.registerLazySingleton<VpnRepository>([]() -> std::shared_ptr<VpnRepository> {
      // Checking that the repository is registered passes; resolving it runs this builder and
      // fails the test.
      ADD_FAILURE() << "the repository was built";
      return nullptr;
    });
  }

  std::shared_ptr<PreferencesDataSource> prefs() { return getIt.get<PreferencesDataSource>(); }

  bool logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // rfind with position 0 can match only at the start, so text found later in a line does not
  // count.
  bool loggedStartingWith(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  std::vector<std::string> lines;
  std::shared_ptr<PreferenceStore> store;
  // Exists from construction, so a test can set the account's kind before registerServices() hands
  // it to the locator.
  std::shared_ptr<FakeAuthRepository> auth = std::make_shared<FakeAuthRepository>();
};

}  // namespace kelbo::app::testing
