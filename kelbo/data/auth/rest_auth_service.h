// The client of the cloud identity service's REST API and token endpoint, and the keeper of
// the process's one account session (in memory; persisted through SessionStore).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelbo/data/auth/identity_endpoints.h"
#include "kelbo/domain/auth/auth_service.h"
#include "kelbo/domain/auth/session_store.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/http_client.h"

namespace kelbo::app {

// Made with std::make_shared: calls in flight keep the service alive until they end.
class RestAuthService final : public AuthService,
                              public std::enable_shared_from_this<RestAuthService> {
 public:
  // A token is served from memory until this long before its expiry.
  static constexpr std::chrono::seconds kRefreshMargin{300};
  static constexpr std::chrono::seconds kCallTimeout{20};

  RestAuthService(std::shared_ptr<toolkit::HttpClient> http, std::shared_ptr<SessionStore> store,
                  IdentityEndpoints endpoints = IdentityEndpoints::fromBuild());

  toolkit::Future<std::optional<AuthResult>> ensureSignedIn() override;
  toolkit::Future<std::optional<AuthResult>> currentSession() override;
  toolkit::Future<AuthResult> signIn(std::string email, std::string password) override;
  toolkit::Future<AuthResult> register_(std::string email, std::string password) override;
  toolkit::Future<AuthResult> signInWithCustomToken(std::string token) override;
  toolkit::Future<void> signOut() override;
  toolkit::Future<std::optional<std::string>> idToken(bool forceRefresh = false) override;
  bool isRegistered() const override;
  toolkit::Stream<bool> observeRegistered() override;

 private:
  toolkit::Future<nlohmann::json> post(std::string operation, nlohmann::json body);
  AuthResult adopt(const nlohmann::json& answer, bool anonymous);
  void readClaims();
  std::optional<AuthResult> sessionResult() const;
  toolkit::Future<std::optional<AuthResult>> restore();
  toolkit::Future<std::optional<std::string>> refresh();
  toolkit::Future<std::optional<std::string>> runRefresh();
  toolkit::Future<void> clearSession();
  void emitRegistered();
  void persist();

  std::shared_ptr<toolkit::HttpClient> http_;
  std::shared_ptr<SessionStore> store_;
  IdentityEndpoints endpoints_;

  std::optional<std::string> idToken_;
  std::optional<toolkit::AppClock::WallTime> expiry_;
  std::optional<std::string> refreshToken_;
  std::optional<std::string> uid_;
  std::optional<std::string> email_;
  bool anonymous_ = true;
  toolkit::StreamController<bool> registered_;
  // The one refresh in flight, shared by every caller that asks for a token meanwhile.
  std::optional<toolkit::Future<std::optional<std::string>>> inFlight_;
  // Moves on at every clear, so that a refresh that was under way when the session was
  // cleared does not bring it back.
  std::uint64_t generation_ = 0;
};

}  // namespace kelbo::app
