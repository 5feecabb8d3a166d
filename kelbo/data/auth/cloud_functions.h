// The VPN service's cloud functions, one path each at one web endpoint, and the clients of
// each. None of them sends a token, key or password to the diagnostic log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelbo/data/auth/app_check_service.h"
#include "kelbo/data/auth/identity_endpoints.h"
#include "kelbo/toolkit/http_client.h"

namespace kelbo::app {

struct AutoLoginMint {
  std::string email;  // "" when the service named none
  std::string token;  // never empty
};

class AutoLoginDataSource {
 public:
  static constexpr std::chrono::seconds kTimeout{10};
  AutoLoginDataSource(std::shared_ptr<toolkit::HttpClient> http,
                      std::shared_ptr<AppCheckService> appCheck,
                      std::string functionsBase = IdentityEndpoints::fromBuild().functionsBase);
  virtual ~AutoLoginDataSource() = default;
  // None when the user id is unknown or the call failed. Never fails.
  virtual toolkit::Future<std::optional<AutoLoginMint>> mint(std::string userId);

 private:
  std::shared_ptr<toolkit::HttpClient> http_;
  std::shared_ptr<AppCheckService> appCheck_;
  std::string base_;
};

class AccountLoginLinkDataSource {
 public:
  static constexpr std::chrono::seconds kTimeout{10};
  explicit AccountLoginLinkDataSource(
      std::shared_ptr<toolkit::HttpClient> http,
      std::string functionsBase = IdentityEndpoints::fromBuild().functionsBase);
  virtual ~AccountLoginLinkDataSource() = default;
  // A one-time login token for the web account page, or none. Never fails.
  virtual toolkit::Future<std::optional<std::string>> mint(std::string idToken);

 private:
  std::shared_ptr<toolkit::HttpClient> http_;
  std::string base_;
};

class PasswordResetDataSource {
 public:
  static constexpr std::chrono::seconds kTimeout{40};
  PasswordResetDataSource(std::shared_ptr<toolkit::HttpClient> http,
                          std::shared_ptr<AppCheckService> appCheck,
                          std::string functionsBase = IdentityEndpoints::fromBuild().functionsBase);
  virtual ~PasswordResetDataSource() = default;
  // Fails with AuthException (networkError or unknown).
  virtual toolkit::Future<void> request(std::string email);

 private:
  std::shared_ptr<toolkit::HttpClient> http_;
  std::shared_ptr<AppCheckService> appCheck_;
  std::string base_;
};

class LoginReminderDataSource {
 public:
  static constexpr std::chrono::seconds kTimeout{6};
  explicit LoginReminderDataSource(
      std::shared_ptr<toolkit::HttpClient> http,
      std::string functionsBase = IdentityEndpoints::fromBuild().functionsBase);
  virtual ~LoginReminderDataSource() = default;
  // Never fails.
  virtual toolkit::Future<void> reportAttempt(std::string idToken, std::string email,
                                              bool success);

 private:
  std::shared_ptr<toolkit::HttpClient> http_;
  std::string base_;
};

}  // namespace kelbo::app
