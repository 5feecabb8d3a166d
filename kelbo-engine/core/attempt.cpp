/*
 * Collects what happens during one connect attempt and turns it into a telemetry line. Methods
 * that touch changing fields take the attempt's lock and call nothing that takes it again. Trace
 * adds knock steps, the bring-up then corrects the last one, and Won or PointAtLastStep sets the
 * endpoint. Finish closes the attempt and hands out the final line once, while Line gives a
 * snapshot at any time.
 */
#include "kelbo-engine/core/attempt.h"

#include "kelbo-engine/core/outcome.h"

namespace kelbo::core {

Attempt::Attempt(std::string id, std::string network_type, bool kill_switch)
    : id_(std::move(id)), networkType_(std::move(network_type)), killSwitch_(kill_switch) {}

// Appends, so the trace grows over all rounds, and the last element is the latest knock, which
// MarkLastStep and PointAtLastStep rely on.
void Attempt::Trace(const std::vector<telemetry::Trace>& steps) {
  std::lock_guard lk(mu_);
  trace_.insert(trace_.end(), steps.begin(), steps.end());
}

// Replaces the knock's own result with what the bring-up found, such as "timeout". Does nothing on
// an empty trace.
void Attempt::MarkLastStep(const std::string& result) {
  std::lock_guard lk(mu_);
  if (!trace_.empty()) trace_.back().Result = result;
}

void Attempt::CountRetry() {
  std::lock_guard lk(mu_);
  ++retries_;
}

std::vector<telemetry::Trace> Attempt::Steps() {
  std::lock_guard lk(mu_);
  return trace_;
}

void Attempt::PointAtLastStep() {
  std::lock_guard lk(mu_);
  if (trace_.empty()) return;
  const auto& last = trace_.back();
  endpoint_ = telemetry::AttemptEndpoint{
      last.NodeID, last.Port, last.Transport.empty() ? "udp" : last.Transport, last.Path};
}

void Attempt::SetCatalogVersion(int64_t version) {
  std::lock_guard lk(mu_);
  catalogVersion_ = version;
}

// Flag and version change under one lock, so a snapshot cannot show the refresh with the old
// version.
void Attempt::Refreshed(int64_t version) {
  std::lock_guard lk(mu_);
  refreshed_ = true;
  catalogVersion_ = version;
}

void Attempt::SetReason(const std::string& reason) {
  std::lock_guard lk(mu_);
  reason_ = reason;
}

std::string Attempt::Reason() {
  std::lock_guard lk(mu_);
  return reason_;
}

void Attempt::Won(const std::string& path, const std::string& reason,
                  const telemetry::AttemptEndpoint& endpoint) {
  std::lock_guard lk(mu_);
  path_ = path;
  reason_ = reason;
  endpoint_ = endpoint;
}

void Attempt::MarkEstablished(std::chrono::system_clock::time_point at) {
  std::lock_guard lk(mu_);
  establishedAt_ = at;
}

bool Attempt::Open() {
  std::lock_guard lk(mu_);
  return !done_;
}

std::optional<telemetry::AttemptLine> Attempt::Finish(const std::string& outcome,
                                                      const std::string& stage,
                                                      const std::string& code,
                                                      const std::string& text) {
  std::lock_guard lk(mu_);
  // When several threads finish the attempt, the first gets the line and the others get nullopt,
  // so one attempt yields one closing line.
  if (done_) return std::nullopt;
  done_ = true;
  // Not Line(): the mutex is held and is not recursive.
  telemetry::AttemptLine line = lineLocked();
  line.Outcome = outcome;
  if (outcome != outcome::kOK) {
    line.Stage = stage;
    line.ErrorText = text;
    if (!code.empty()) line.ErrorCode = code;
  }
  // Success sets true, a failure after the tunnel was established sets false, and a failure before
  // that leaves the field as lineLocked returned it.
  if (outcome == outcome::kOK) {
    line.Alive60s = true;
  } else if (line.EstablishedAt) {
    line.Alive60s = false;
  }
  return line;
}

telemetry::AttemptLine Attempt::Line() {
  std::lock_guard lk(mu_);
  return lineLocked();
}

// The caller must hold mu_.
telemetry::AttemptLine Attempt::lineLocked() const {
  telemetry::AttemptLine l;
  l.AttemptID = id_;
  l.Path = path_;
  l.PathChoiceReason = reason_;
  l.Endpoint = endpoint_;
  l.LadderTrace = trace_;
  l.CatalogVersion = catalogVersion_;
  l.RefreshedCatalogAndRetried = refreshed_;
  l.HandshakeRetries = retries_;
  // The epoch stands for "not established", so the field is filled only after MarkEstablished.
  if (establishedAt_.time_since_epoch().count() != 0) {
    l.EstablishedAt = telemetry::UnixMillisTs(establishedAt_);
  }
  l.NetworkType = networkType_;
  l.KillSwitch = killSwitch_;
  return l;
}

std::string Attempt::TraceSummary() {
  std::lock_guard lk(mu_);
  // One step on path wg, port 443 with result timeout gives "[wg:443=timeout]"; an empty trace
  // gives "[]".
  std::string s = "[";
  for (size_t i = 0; i < trace_.size(); ++i) {
    if (i) s += " ";
    s += trace_[i].Path + ":" + std::to_string(trace_[i].Port) + "=" + trace_[i].Result;
  }
  return s + "]";
}

}  // namespace kelbo::core
