// One connect attempt: its id, its ladder trace and chosen path, closed exactly once into an
// attempt telemetry line with one outcome code.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelbo-engine/telemetry/telemetry.h"

namespace kelbo::core {

struct Failure {
  std::string outcome, stage, code, text;
};

struct attempt {
  std::mutex mu;  // a leaf lock over the fields below
  std::string id;
  std::chrono::system_clock::time_point started;
  std::string path = "wg";
  std::string reason = "probe_pick";
  std::optional<telemetry::AttemptEndpoint> endpoint;
  std::vector<telemetry::Trace> trace;
  int64_t catalogVersion = 0;
  bool refreshed = false;
  int64_t retries = 0;
  std::chrono::system_clock::time_point establishedAt{};  // epoch: never established
  std::string networkType;
  bool killSwitch = false;
  bool done = false;

  // The attempt line as it stands, without the closing keys.
  telemetry::AttemptLine Line();
  // "[path:port=result ...]"
  std::string TraceSummary();
};

}  // namespace kelbo::core
