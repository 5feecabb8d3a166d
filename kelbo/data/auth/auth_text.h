// Small helpers the account code shares: reading texts out of answers, the error code of a
// failed call, and log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "kelbo/toolkit/http_types.h"

namespace kelbo::app::auth_detail {

// The text under `key` of an object, none when missing or not a text.
std::optional<std::string> textAt(const nlohmann::json& object, std::string_view key);
// A 2xx answer's body as an object: an empty body counts as {}; anything else that is not
// an object fails as an HTTP failure of the unknown kind.
nlohmann::json answerObject(const toolkit::Response& response);
// "error.message" of the answer's body when the service gave one, else the failure's kind.
std::string errorCode(const toolkit::HttpException& error);
// Appends a line to the diagnostic log, with outside text made safe for one line.
void log(std::string_view message);
// Outside text for a log line: control characters blanked.
std::string safe(std::string_view outside);

}  // namespace kelbo::app::auth_detail
