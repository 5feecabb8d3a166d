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

// The pipeline, the climb, the recovery and the stop all write one attempt from their own
// threads: every field that changes sits behind the attempt's own lock, a leaf.
class Attempt {
 public:
  Attempt(std::string id, std::string network_type, bool kill_switch);

  // Fixed at creation: read without the lock.
  const std::string& ID() const { return id_; }

  // The ladder's trace: the steps of one knock round, the result the bring-up gave the last
  // step, one more handshake try.
  void Trace(const std::vector<telemetry::Trace>& steps);
  void MarkLastStep(const std::string& result);
  void CountRetry();
  std::vector<telemetry::Trace> Steps();
  // The endpoint the last step knocked on, as the attempt's endpoint.
  void PointAtLastStep();

  void SetCatalogVersion(int64_t version);
  // A forced refresh gave the climb catalog `version` for its last round.
  void Refreshed(int64_t version);
  void SetReason(const std::string& reason);
  std::string Reason();
  // The climb won on `endpoint` over `path`, chosen for `reason`.
  void Won(const std::string& path, const std::string& reason,
           const telemetry::AttemptEndpoint& endpoint);
  void MarkEstablished(std::chrono::system_clock::time_point at);

  bool Open();
  // Closes the attempt: its line with the closing keys, or nullopt when it was already closed.
  std::optional<telemetry::AttemptLine> Finish(const std::string& outcome, const std::string& stage,
                                               const std::string& code, const std::string& text);

  // The attempt line as it stands, without the closing keys.
  telemetry::AttemptLine Line();
  // "[path:port=result ...]"
  std::string TraceSummary();

 private:
  telemetry::AttemptLine lineLocked() const;

  const std::string id_;
  const std::string networkType_;
  const bool killSwitch_;

  std::mutex mu_;  // a leaf lock over the fields below
  std::string path_ = "wg";
  std::string reason_ = "probe_pick";
  std::optional<telemetry::AttemptEndpoint> endpoint_;
  std::vector<telemetry::Trace> trace_;
  int64_t catalogVersion_ = 0;
  bool refreshed_ = false;
  int64_t retries_ = 0;
  std::chrono::system_clock::time_point establishedAt_{};  // epoch: never established
  bool done_ = false;
};

}  // namespace kelbo::core
