/*
 * Reads a session marker back field by field: only the object shape and the session id decide
 * whether there is a record, and damage to another field costs that field alone.
 */
#include "kelbo-engine/core/session_record.h"

#include "kelbo-engine/base/json.h"

namespace kelbo::core {

std::optional<SessionRecord> ReadSessionRecord(std::string_view text) {
  auto j = base::ParseOrderedJson(text);
  if (!j || !j->is_object() || !j->contains("session_id") || !(*j)["session_id"].is_string())
    return std::nullopt;
  auto num = [&](const char* k) -> int64_t {
    auto it = j->find(k);
    return it != j->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  SessionRecord r;
  r.session_id = (*j)["session_id"].get<std::string>();
  r.uptime_sec = num("uptime_sec");
  r.last_seen_at = num("last_seen_at");
  // A value of another type reads as absent, as the numbers do, rather than throw.
  if (auto it = j->find("include_all_networks"); it != j->end() && it->is_boolean())
    r.include_all_networks = it->get<bool>();
  if (auto it = j->find("attempt"); it != j->end() && it->is_object()) {
    // An attempt that AttemptLine::FromJson refuses leaves the field empty; the rest of the record
    // is still returned.
    if (auto line = telemetry::AttemptLine::FromJson(*it)) r.attempt = std::move(*line);
  }
  return r;
}

int64_t SessionRecord::SecondsSinceSeen(int64_t now) const {
  // Subtracting in 64 bits could overflow: INT64_MAX minus -1 is one too large and is held at
  // INT64_MAX. A last_seen_at later than now gives a negative result.
  const __int128 d = static_cast<__int128>(now) - last_seen_at;
  return d > INT64_MAX ? INT64_MAX : d < INT64_MIN ? INT64_MIN : static_cast<int64_t>(d);
}

}  // namespace kelbo::core
