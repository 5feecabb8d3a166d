// Fuzzes the application's reading of the identity service's and the cloud functions' answers:
// the body is decoded as the HTTP client decodes a JSON answer, then read the way the account
// code reads a sign-in, token refresh, custom-token or cloud function answer (the tokens, the
// lifetime, the ID token's claims) and a refusal (its "error.message").
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelbo/data/auth/auth_text.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/http_types.h"

namespace {

using namespace kelbo;
using nlohmann::json;
namespace auth = kelbo::app::auth_detail;

void read(const json& answer) {
  for (const char* key : {"idToken", "id_token", "refreshToken", "refresh_token", "localId",
                          "user_id", "email", "token"}) {
    (void)auth::textAt(answer, key);
  }
  (void)auth::expiryFrom(answer, "expiresIn");
  (void)auth::expiryFrom(answer, "expires_in");
  for (const char* key : {"idToken", "id_token"}) {
    if (auto token = auth::textAt(answer, key)) {
      const auto claims = auth::readTokenClaims(*token);
      if (claims.error && claims.error->empty()) __builtin_trap();
    }
  }
  if (answer.is_object()) {
    auto ok = answer.find("ok");
    if (ok != answer.end()) (void)ok->dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto clock = [] {
    auto fake = std::make_shared<toolkit::FakeAppClock>();
    toolkit::AppClock::setCurrent(fake);
    return fake;
  }();
  (void)clock;
  const std::string body(reinterpret_cast<const char*>(data), size);
  toolkit::Response resp;
  resp.statusCode = 200;
  resp.data = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (resp.data.is_discarded()) resp.data = body;
  try {
    read(auth::answerObject(resp));
  } catch (const toolkit::HttpException&) {
  }
  // The same body as a refusal.
  resp.statusCode = 400;
  toolkit::HttpException refused(toolkit::HttpErrorKind::badResponse, "refused", {}, resp);
  if (auth::errorCode(refused).empty()) __builtin_trap();
  return 0;
}
