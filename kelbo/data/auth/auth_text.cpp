#include "kelbo/data/auth/auth_text.h"

#include "kelbo-engine/base/text.h"
#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app::auth_detail {

std::optional<std::string> textAt(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json answerObject(const toolkit::Response& response) {
  const auto& data = response.data;
  if (data.is_object()) return data;
  if (data.is_null() || (data.is_string() && data.get_ref<const std::string&>().empty())) {
    return nlohmann::json::object();
  }
  throw toolkit::HttpException(toolkit::HttpErrorKind::unknown, "the answer is not a JSON object",
                               response.request, response);
}

std::string errorCode(const toolkit::HttpException& error) {
  if (error.response()) {
    const auto& body = error.response()->data;
    if (body.is_object()) {
      auto e = body.find("error");
      if (e != body.end() && e->is_object()) {
        if (auto message = textAt(*e, "message")) return *message;
      }
    }
  }
  return error.kindName();
}

void log(std::string_view message) { core::CrashLog::write(message); }

std::string safe(std::string_view outside) { return base::StripControl(outside); }

}  // namespace kelbo::app::auth_detail
