// Small helpers the account code shares: reading texts out of answers, the error code of a
// failed call, and log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/http_types.h"

namespace kelbo::app::auth_detail {

// The text under `key` of an object, none when missing or not a text.
std::optional<std::string> textAt(const nlohmann::json& object, std::string_view key);
// A 2xx answer's body as an object: an empty body counts as {}; anything else that is not
// an object fails as an HTTP failure of the unknown kind.
nlohmann::json answerObject(const toolkit::Response& response);
// "error.message" of the answer's body when the service gave one, else the failure's kind.
std::string errorCode(const toolkit::HttpException& error);
// The expiry an identity answer gives under `key` in seconds from now (a number or a decimal
// text), none when it is missing or not a lifetime.
std::optional<toolkit::AppClock::WallTime> expiryFrom(const nlohmann::json& answer,
                                                      std::string_view key);
// What the session takes from an ID token's claims. Fields are read in this order and a
// failure stops there: what was read before it stays, and `error` says what was wrong
// (never the token's text). A token without a claims part gives nothing and no error.
struct TokenClaims {
  std::optional<bool> anonymous;   // from firebase.sign_in_provider
  std::optional<std::string> uid;  // "user_id", else "sub"
  std::optional<std::string> email;
  std::optional<std::string> error;
};
TokenClaims readTokenClaims(std::string_view idToken);
// Appends a line to the diagnostic log, with outside text made safe for one line.
void log(std::string_view message);
// Outside text for a log line: control characters blanked.
std::string safe(std::string_view outside);

}  // namespace kelbo::app::auth_detail
