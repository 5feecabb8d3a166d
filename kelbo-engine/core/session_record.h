// The marker a running session keeps in session.json, read back at the next connect to report
// a session that ended without a stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelbo-engine/telemetry/telemetry.h"

namespace kelbo::core {

struct SessionRecord {
  std::string session_id;
  int64_t uptime_sec = 0;
  int64_t last_seen_at = 0;
  bool include_all_networks = false;
  std::optional<telemetry::AttemptLine> attempt;  // the attempt that was still open
};

// Nothing when the text is not a JSON object with a text "session_id"; numbers that are
// missing or not integers read as 0.
std::optional<SessionRecord> ReadSessionRecord(std::string_view text);

}  // namespace kelbo::core
