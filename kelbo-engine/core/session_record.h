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

  // now - last_seen_at, held within int64 for a corrupt file's extreme values.
  int64_t SecondsSinceSeen(int64_t now) const;
};

// Nothing when the text is not a JSON object with a text "session_id"; values that are
// missing or of another type read as 0 or false.
std::optional<SessionRecord> ReadSessionRecord(std::string_view text);

}  // namespace kelbo::core
