// Fuzzes the daemon's reading of the service API's answers: the access grant, the refusals
// with their code, detail, Retry-After and the counter named in a counter-regression detail,
// the register and telemetry answers, and the "Date" the server clock is measured from. The
// input is an answer body; short inputs also stand for the header values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelbo-engine/base/json.h"
#include "kelbo-engine/hub/access.h"
#include "kelbo-engine/hub/client.h"
#include "kelbo-engine/hub/clock.h"

using namespace kelbo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  if (auto a = hub::Access::FromJson(body)) (void)base::Dump(a->ToJson());

  for (int status : {200, 401, 409, 429}) {
    hub::HttpResponse resp;
    resp.status = status;
    resp.body = body;
    if (size <= 40) resp.headers["retry-after"] = body;
    hub::APIError e = hub::APIErrorFrom(resp);
    if (e.code.empty() || e.retry_after.count() < 0) __builtin_trap();
    (void)e.Text();
    (void)hub::LastCounterFromDetail(e.detail);
    (void)hub::LowerText(e.detail);
  }
  (void)hub::LastCounterFromDetail(body);
  (void)hub::LowerText(body);

  if (auto j = base::ParseJson(body); j && j->is_object()) {
    (void)base::GetString(*j, "device_id");
    (void)base::GetString(*j, "account_code");
    (void)base::GetInt(*j, "accepted");
  }

  if (size <= 64) {
    if (auto t = hub::ParseHTTPDate(body)) {
      hub::Clock clock("", logx::Logger());
      (void)clock.Adopt(body, *t);
    }
  }
  return 0;
}
