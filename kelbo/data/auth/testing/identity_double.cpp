/*
 * Plays the identity service and the product's own token functions on a loopback HTTP server, so
 * that tests can run the real client code. Each POST is recorded and then gets the next scripted
 * answer for its path or, without one, an answer worked out from the accounts and tokens in
 * memory. Handlers run on server threads while the test calls in from its own, so the shared state
 * is guarded by mu_. cv_ wakes the requests that are parked by a hold or hang answer.
 */
#include "kelbo/data/auth/testing/identity_double.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "kelbo-engine/base/encoding.h"

namespace kelbo::app::testing {

using nlohmann::json;

// Builds the usual three parts, header, payload and signature, joined by dots. The signature is a
// fixed text and is not computed from the claims, so these tokens suit only clients that do not
// verify it.
std::string makeIdToken(const json& claims) {
  const std::string header = R"({"alg":"RS256","typ":"JWT"})";
  const std::string payload = claims.dump();
  return base::Base64UrlEncode(base::AsBytes(header)) + "." +
         base::Base64UrlEncode(base::AsBytes(payload)) + ".c2lnbmF0dXJl";
}

namespace {
json identityError(const std::string& code) {
  return json{{"error", {{"code", 400}, {"message", code}}}};
}
}  // namespace

IdentityDouble::IdentityDouble() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.path = req.path;
    r.key = req.has_param("key") ? req.get_param_value("key") : "";
    r.contentType = req.get_header_value("Content-Type");
    r.authorization = req.get_header_value("Authorization");
    if (req.has_header("X-Firebase-AppCheck"))
      r.appCheck = req.get_header_value("X-Firebase-AppCheck");
    r.body = req.body;
    // Tests for a prefix, so a content type with a charset after it still counts as a form. Each
    // field becomes a JSON string, which lets answerFor read forms and JSON bodies alike.
    if (r.contentType.rfind("application/x-www-form-urlencoded", 0) == 0) {
      httplib::Params fields;
      httplib::detail::parse_query_text(req.body, fields);
      r.json = json::object();
      for (const auto& [k, v] : fields) r.json[k] = v;
    } else {
      // With exceptions turned off, a malformed body gives a discarded value. That is not an
      // object, so answerFor treats it as one without fields.
      r.json = json::parse(req.body, nullptr, false);
    }
    Answer answer = handle(r);
    if (answer.hold) {
      {
        std::unique_lock lock(mu_);
        ++hanging_;
        // Once release() has been called the condition stays true, so later held requests pass
        // straight through. The limit of 60 s keeps a forgotten one from blocking for ever.
        cv_.wait_for(lock, std::chrono::seconds(60), [this] { return closing_ || released_; });
      }
      // Worked out after the wait, so it reflects the accounts and tokens at the time of release.
      // It goes past handle(), so the request is not recorded twice. answerFor locks mu_ itself,
      // which is why the lock above ends with its block.
      answer = answerFor(r);
    }
    if (answer.hang) {
      std::unique_lock lock(mu_);
      ++hanging_;
      // Only the destructor ends this wait early. release() wakes the thread too, but the
      // condition is still false and it goes on waiting.
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return closing_; });
      return;
    }
    res.status = answer.status;
    // A string body goes out unquoted, which lets a test send text that is not JSON. Anything else
    // is serialised.
    res.set_content(answer.body.is_string() ? answer.body.get<std::string>() : answer.body.dump(),
                    answer.body.is_string() ? "text/plain" : "application/json");
  });
  // The system picks a free port, so several doubles can run side by side. Binding happens before
  // the thread starts, so the port is known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the identity double could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the server runs is a no-op, after which it would accept for ever: a test that
  // ends at once must find it running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

IdentityDouble::~IdentityDouble() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a handler cannot miss it between testing the condition and going
    // to sleep. The parked handlers have to be woken before the join, since the server thread
    // waits for them to finish.
    closing_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string IdentityDouble::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

IdentityEndpoints IdentityDouble::endpoints(const std::string& apiKey) const {
  // One server fills all three address fields, so requests are told apart by path alone.
  return IdentityEndpoints{url(), url(), apiKey, url()};
}

void IdentityDouble::script(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  // Answers for a path form a queue and are used once each, in the order given. After the last one
  // the path goes back to its normal behaviour.
  scripts_[path].push_back(std::move(answer));
}

void IdentityDouble::scriptError(const std::string& path, const std::string& code, int status) {
  script(path, Answer{status, identityError(code), false});
}

std::string IdentityDouble::addAccount(const std::string& email, const std::string& password,
                                       const std::string& given) {
  std::lock_guard lock(mu_);
  const std::string uid = given.empty() ? "user-" + std::to_string(next_++) : given;
  // An existing account with the same uid is replaced.
  accounts_[uid] = Account{uid, email, password, false};
  return uid;
}

std::string IdentityDouble::customTokenFor(const std::string& uid) {
  std::lock_guard lock(mu_);
  const std::string token = "custom-" + std::to_string(next_++);
  customTokens_[token] = uid;
  return token;
}

void IdentityDouble::setAutoLoginUser(const std::string& userId, const std::string& email) {
  std::lock_guard lock(mu_);
  autoLoginUsers_[userId] = email;
}

std::string IdentityDouble::refreshTokenFor(const std::string& uid) {
  std::lock_guard lock(mu_);
  return issueRefreshToken(uid);
}

void IdentityDouble::setExpiresIn(std::optional<std::string> seconds) {
  std::lock_guard lock(mu_);
  expiresIn_ = std::move(seconds);
}

std::vector<IdentityDouble::Request> IdentityDouble::requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the test can go through it while server threads add more.
  return requests_;
}

std::vector<IdentityDouble::Request> IdentityDouble::requestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int IdentityDouble::count(const std::string& path) const {
  return static_cast<int>(requestsTo(path).size());
}

void IdentityDouble::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

// Counts the requests that have ever been held or left hanging, not those parked now. To wait for
// a further one, a test waits for the present value plus one.
int IdentityDouble::hanging() const {
  std::lock_guard lock(mu_);
  return hanging_;
}

// Called with mu_ held.
std::string IdentityDouble::issueRefreshToken(const std::string& uid) {
  const std::string token = "refresh-" + uid + "-" + std::to_string(next_++);
  refreshTokens_[token] = uid;
  return token;
}

// Called with mu_ held.
std::string IdentityDouble::issueIdToken(const Account& account) {
  json claims = {
      {"user_id", account.uid},
      {"sub", account.uid},
      {"serial", next_++},
      {"firebase", {{"sign_in_provider", account.anonymous ? "anonymous" : "password"}}}};
  if (!account.email.empty()) claims["email"] = account.email;
  const std::string token = makeIdToken(claims);
  idTokens_[token] = account.uid;
  return token;
}

// Called with mu_ held.
json IdentityDouble::sessionAnswer(const Account& account, bool forToken) {
  json out = json::object();
  // Each answer issues a new pair of tokens. The earlier ones stay in the maps and go on being
  // accepted.
  const std::string idToken = issueIdToken(account);
  const std::string refreshToken = issueRefreshToken(account.uid);
  // The token endpoint uses names with underscores and the accounts endpoints use camel case, so
  // the same session is written in two ways. Without a value in expiresIn_ the expiry field is
  // left out altogether.
  if (forToken) {
    out["id_token"] = idToken;
    out["refresh_token"] = refreshToken;
    out["user_id"] = account.uid;
    if (expiresIn_) out["expires_in"] = *expiresIn_;
  } else {
    out["idToken"] = idToken;
    out["refreshToken"] = refreshToken;
    out["localId"] = account.uid;
    if (!account.email.empty()) out["email"] = account.email;
    if (expiresIn_) out["expiresIn"] = *expiresIn_;
  }
  return out;
}

IdentityDouble::Answer IdentityDouble::handle(const Request& r) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the scripts are looked at, so count() includes requests that get an error or
    // no answer at all.
    requests_.push_back(r);
    if (auto it = scripts_.find(r.path); it != scripts_.end() && !it->second.empty()) {
      Answer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
  }
  return answerFor(r);
}

IdentityDouble::Answer IdentityDouble::answerFor(const Request& r) {
  std::lock_guard lock(mu_);
  // The conditional yields a temporary copy, which the const reference keeps alive to the end of
  // the function.
  const json& b = r.json.is_object() ? r.json : json::object();
  auto text = [&](const char* key) {
    // Tests contains() first, because indexing a const json with a key it lacks is undefined. A
    // missing field and one that is not a string both read as empty.
    return b.contains(key) && b[key].is_string() ? b[key].get<std::string>() : std::string();
  };
  auto byEmail = [&](const std::string& email) -> Account* {
    for (auto& [uid, a] : accounts_) {
      // Anonymous accounts have no email and are skipped, so a search for an empty email finds
      // nobody.
      if (!a.email.empty() && a.email == email) return &a;
    }
    return nullptr;
  };
  if (r.path == "/v1/accounts:signUp") {
    const std::string email = text("email");
    if (!email.empty() && byEmail(email)) return {400, identityError("EMAIL_EXISTS")};
    Account a{"uid-" + std::to_string(next_++), email, text("password"), email.empty()};
    accounts_[a.uid] = a;
    return {200, sessionAnswer(a, false)};
  }
  if (r.path == "/v1/accounts:signInWithPassword") {
    Account* a = byEmail(text("email"));
    if (!a || a->password != text("password")) {
      return {400, identityError("INVALID_LOGIN_CREDENTIALS")};
    }
    return {200, sessionAnswer(*a, false)};
  }
  if (r.path == "/v1/accounts:update") {
    auto id = idTokens_.find(text("idToken"));
    if (id == idTokens_.end()) return {400, identityError("INVALID_ID_TOKEN")};
    if (byEmail(text("email"))) return {400, identityError("EMAIL_EXISTS")};
    // Changed in place before the answer is built, so the new ID token already names the password
    // provider while the uid stays the same.
    Account& a = accounts_[id->second];
    a.email = text("email");
    a.password = text("password");
    a.anonymous = false;
    return {200, sessionAnswer(a, false)};
  }
  if (r.path == "/v1/accounts:signInWithCustomToken") {
    auto it = customTokens_.find(text("token"));
    if (it == customTokens_.end()) return {400, identityError("INVALID_CUSTOM_TOKEN")};
    return {200, sessionAnswer(accounts_[it->second], false)};
  }
  if (r.path == "/v1/token") {
    if (text("grant_type") != "refresh_token") return {400, identityError("INVALID_GRANT_TYPE")};
    auto it = refreshTokens_.find(text("refresh_token"));
    if (it == refreshTokens_.end()) return {400, identityError("INVALID_REFRESH_TOKEN")};
    // Looked up with find(), so a refresh token issued for a uid without an account gives
    // USER_NOT_FOUND and creates no entry.
    auto account = accounts_.find(it->second);
    if (account == accounts_.end()) return {400, identityError("USER_NOT_FOUND")};
    return {200, sessionAnswer(account->second, true)};
  }
  if (r.path == "/mintAutoLoginToken") {
    auto it = autoLoginUsers_.find(text("userId"));
    if (it == autoLoginUsers_.end()) return {404, json{{"error", "unknown user"}}};
    Account* a = byEmail(it->second);
    const std::string uid = a ? a->uid : text("userId");
    const std::string token = "custom-" + std::to_string(next_++);
    customTokens_[token] = uid;
    return {200, json{{"token", token}, {"email", it->second}}};
  }
  if (r.path == "/mintAccountLoginToken") {
    const std::string prefix = "Bearer ";
    // Only an ID token issued by this double is accepted. The prefix takes up 7 characters, and
    // the rest has to match a stored token exactly.
    if (r.authorization.rfind(prefix, 0) != 0 ||
        !idTokens_.contains(r.authorization.substr(prefix.size()))) {
      return {401, json{{"error", "unauthenticated"}}};
    }
    return {200, json{{"token", "login-" + std::to_string(next_++)}}};
  }
  if (r.path == "/requestPasswordReset") return {200, json{{"ok", true}}};
  if (r.path == "/reportLoginAttempt") return {200, json::object()};
  return {404, json{{"error", "no such path"}}};
}

}  // namespace kelbo::app::testing
