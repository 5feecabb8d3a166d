// A stand-in for the cloud identity service, its token endpoint and the service's cloud
// functions, served over HTTP on loopback from a thread of its own. By default it keeps a small
// account book (anonymous accounts, e-mail and password accounts, custom tokens, refresh
// tokens) and answers as the real service does; a test scripts single answers per path to
// bring in the errors it wants. Every request is recorded.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelbo/data/auth/identity_endpoints.h"

namespace httplib {
class Server;
}

namespace kelbo::app::testing {

// An ID token as the service makes them: header, claims and signature, Base64url without
// padding. The double does not sign; the application never checks signatures.
std::string makeIdToken(const nlohmann::json& claims);

class IdentityDouble {
 public:
  struct Request {
    std::string path;  // "/v1/accounts:signUp", "/v1/token", "/mintAutoLoginToken", ...
    std::string key;   // the query parameter "key"
    std::string contentType;
    std::string authorization;
    std::optional<std::string> appCheck;  // "X-Firebase-AppCheck" when sent
    std::string body;                     // as sent
    nlohmann::json json;                  // the body decoded (JSON or form fields)
  };
  struct Answer {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
    bool hang = false;  // never answer (until the double stops): a time-out
    bool hold = false;  // give the default answer once release() is called
  };

  IdentityDouble();
  ~IdentityDouble();
  IdentityDouble(const IdentityDouble&) = delete;
  IdentityDouble& operator=(const IdentityDouble&) = delete;

  // Every base address pointing here, with `apiKey` as the key.
  IdentityEndpoints endpoints(const std::string& apiKey = "test-key") const;
  std::string url() const;

  // The next request to `path` gets `answer` instead of the default one.
  void script(const std::string& path, Answer answer);
  // Same as script() with an identity error body {"error":{"message": code}} (status 400).
  void scriptError(const std::string& path, const std::string& code, int status = 400);

  // Adds an e-mail account; answers its uid (`uid` when given, else a short one of its own).
  std::string addAccount(const std::string& email, const std::string& password,
                         const std::string& uid = "");
  // A custom token that signs `uid` in.
  std::string customTokenFor(const std::string& uid);
  // The e-mail the auto-login mint names for a user id; unknown ids get a 404.
  void setAutoLoginUser(const std::string& userId, const std::string& email);
  // A refresh token of `uid` valid at the token endpoint.
  std::string refreshTokenFor(const std::string& uid);
  // Lifetime of new ID tokens ("expiresIn"), none to leave the key out.
  void setExpiresIn(std::optional<std::string> seconds);

  std::vector<Request> requests() const;
  std::vector<Request> requestsTo(const std::string& path) const;
  int count(const std::string& path) const;
  // Requests that reached a hanging or held answer so far.
  int hanging() const;
  // Lets every held answer go.
  void release();

 private:
  struct Account {
    std::string uid;
    std::string email;
    std::string password;
    bool anonymous = true;
  };
  Answer handle(const Request& request);
  Answer answerFor(const Request& request);
  nlohmann::json sessionAnswer(const Account& account, bool forToken);
  std::string issueRefreshToken(const std::string& uid);
  std::string issueIdToken(const Account& account);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below; no other lock is taken while it is held
  std::condition_variable cv_;
  bool closing_ = false;
  bool released_ = false;
  int hanging_ = 0;
  int next_ = 1;
  std::optional<std::string> expiresIn_ = "3600";
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, Account> accounts_;            // by uid
  std::map<std::string, std::string> refreshTokens_;   // token → uid
  std::map<std::string, std::string> idTokens_;        // token → uid
  std::map<std::string, std::string> customTokens_;    // token → uid
  std::map<std::string, std::string> autoLoginUsers_;  // user id → e-mail
  std::vector<Request> requests_;
};

}  // namespace kelbo::app::testing
