/*
 * Turns the result of a climb that did not win into the failure that closes its attempt. The
 * checks run in order and the first match wins, so a cancel outranks a start error, and both
 * outrank what the last round reported.
 */
#include "kelbo-engine/core/outcome.h"

namespace kelbo::core {

Failure FailureOf(const ClimbResult& r, const std::string& stop_reason) {
  if (r.cancelled) return {outcome::kCancelled, "handshake", "", stop_reason};
  if (r.startError)
    return {outcome::kExtensionStartFailed, "start", "TUN", r.startError->message()};
  if (r.lastFailure == "dns_failed") {
    return {outcome::kDnsInsideTunnelFailed, "dns", "",
            "the tunnel is up, its resolver does not answer"};
  }
  if (r.lastFailure == "handshake") {
    return {outcome::kHandshakeTimeout, "handshake", "",
            "the point answered a knock, the tunnel got no handshake on it"};
  }
  if (r.lastFailure == "no_data") {
    return {outcome::kNoDataAfterHandshake, "handshake", "",
            "handshake done, no answer through the tunnel"};
  }
  // Also the answer for a lastFailure not matched above, and for an empty one.
  return {outcome::kAllUdpExhausted, "handshake", "",
          r.lastDetail.empty() ? "no entry point answered by ready_deadline" : r.lastDetail};
}

}  // namespace kelbo::core
