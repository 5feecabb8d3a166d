/*
 * Turns identity answers and tokens into checked values for the auth code. The helpers differ in
 * how they treat bad input: textAt and expiryFrom give nullopt, answerObject throws, and
 * readTokenClaims returns what it had read together with an error text. Token claims are only
 * decoded here; no signature is checked, so they tell what a token says, not that it is genuine.
 */
#include "kelbo/data/auth/auth_text.h"

#include <fmt/format.h>
#include <glib.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/text.h"
#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app::auth_detail {

namespace {

using nlohmann::json;

// The claims part of a token: unpadded Base64url of UTF-8 JSON text that must be an object.
// Errors name what was wrong, never the token's text.
json decodeClaims(std::string_view part) {
  // The decoder is asked for padded input while tokens leave the padding out: 6 characters get two
  // "=" to reach 8.
  std::string padded(part);
  while (padded.size() % 4 != 0) padded += '=';
  auto bytes = base::Base64UrlDecode(padded, /*pad=*/true);
  if (!bytes) throw std::runtime_error("the payload is not Base64url");
  const std::string text = base::ToString(*bytes);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    throw std::runtime_error("the payload is not UTF-8");
  }
  json claims = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded()) throw std::runtime_error("the payload is not JSON");
  if (!claims.is_object()) throw std::runtime_error("the payload is not a JSON object");
  return claims;
}

// A claim that must be a text when it is there.
std::optional<std::string> textClaim(const json& claims, std::string_view key) {
  // Stricter than textAt: null counts as absent, but a number or an object throws and ends the
  // reading of the claims.
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(fmt::format("the claim {} is not a text", key));
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> textAt(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json answerObject(const toolkit::Response& response) {
  const auto& data = response.data;
  if (data.is_object()) return data;
  // An empty body is taken as an object without fields, so callers can look up keys without a
  // special case; other non-objects, such as an array, throw.
  if (data.is_null() || (data.is_string() && data.get_ref<const std::string&>().empty())) {
    return nlohmann::json::object();
  }
  throw toolkit::HttpException(toolkit::HttpErrorKind::unknown, "the answer is not a JSON object",
                               response.request, response);
}

// Takes the code from error.message in the body. With {"error":"boom"}, where error is a plain
// text, or with no response at all, it falls back to the name of the failure kind.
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

std::optional<toolkit::AppClock::WallTime> expiryFrom(const nlohmann::json& answer,
                                                      std::string_view key) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  if (it == answer.end()) return std::nullopt;
  double seconds = 0;
  if (it->is_number()) {
    seconds = it->get<double>();
  } else if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // The whole text must be the number: "3600" means an hour from now, while "3600s" stops early
    // and is refused. strtod also accepts "inf" and "nan", which the finite check below turns
    // away.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A lifetime this far off is not one; reading it would overflow the time type.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e9) return std::nullopt;
  return toolkit::AppClock::current()->now() +
         std::chrono::duration_cast<toolkit::AppClock::WallTime::duration>(
             std::chrono::duration<double>(seconds));
}

TokenClaims readTokenClaims(std::string_view token) {
  TokenClaims out;
  const auto dot = token.find('.');
  // A text without a dot has no claims part and gives empty claims, with no error set.
  if (dot == std::string_view::npos) return out;
  const auto next = token.find('.', dot + 1);
  // For "aa.bbb.c" the dots are at 2 and 6, so the part starts at 3 and is 6 - 2 - 1 = 3 long.
  // Without a second dot it runs to the end.
  const std::string_view payload = token.substr(
      dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1);
  try {
    const json claims = decodeClaims(payload);
    // Read before the claims that can throw, so the anonymous flag survives a uid of the wrong
    // type.
    auto firebase = claims.find("firebase");
    if (firebase != claims.end() && firebase->is_object()) {
      if (auto provider = textAt(*firebase, "sign_in_provider")) {
        out.anonymous = *provider == "anonymous";
      }
    }
    // user_id wins when both are there; sub is read only if user_id is missing or null.
    if (auto userId = textClaim(claims, "user_id")) {
      out.uid = std::move(userId);
    } else if (auto sub = textClaim(claims, "sub")) {
      out.uid = std::move(sub);
    }
    auto email = claims.find("email");
    if (email != claims.end() && email->is_string() &&
        !email->get_ref<const std::string&>().empty()) {
      out.email = email->get<std::string>();
    }
  } catch (const std::exception& e) {
    // Fields set before the failure stay set, so callers may see a partial result next to the
    // error.
    out.error = e.what();
  }
  return out;
}

void log(std::string_view message) { core::CrashLog::write(message); }

std::string safe(std::string_view outside) { return base::StripControl(outside); }

}  // namespace kelbo::app::auth_detail
