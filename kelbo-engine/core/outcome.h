// The outcome codes that close an attempt and name a failure, one name each, and the failure a
// climb that did not win ends with. The first letter says whose fault it was: C the device or a
// stop, A the service, N the network on the way, K a tunnel that came up useless, S a session
// that ended after it was up, X nothing known.
#pragma once

#include <optional>
#include <string>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/core/attempt.h"

namespace kelbo::core {

namespace outcome {
inline constexpr char kOK[] = "OK";
inline constexpr char kCancelled[] = "C_CANCELLED";
inline constexpr char kConfigInvalid[] = "C_CONFIG_INVALID";
inline constexpr char kClockSkew[] = "C_CLOCK_SKEW";
inline constexpr char kDeviceOffline[] = "C_DEVICE_OFFLINE";
inline constexpr char kExtensionStartFailed[] = "C_EXTENSION_START_FAILED";
inline constexpr char kAppKilled[] = "C_APP_KILLED";
inline constexpr char kApiUnreachable[] = "A_API_UNREACHABLE";
inline constexpr char kAuthFailed[] = "A_AUTH_FAILED";
inline constexpr char kAccessDenied[] = "A_ACCESS_DENIED";
inline constexpr char kHttpError[] = "A_HTTP_ERROR";
inline constexpr char kCatalogInvalid[] = "A_CATALOG_INVALID";
inline constexpr char kHandshakeTimeout[] = "N_HANDSHAKE_TIMEOUT";
inline constexpr char kAllUdpExhausted[] = "N_ALL_UDP_EXHAUSTED";
inline constexpr char kNoDataAfterHandshake[] = "K_NO_DATA_AFTER_HANDSHAKE";
inline constexpr char kDnsInsideTunnelFailed[] = "K_DNS_INSIDE_TUNNEL_FAILED";
inline constexpr char kDiedWithin60s[] = "S_DIED_WITHIN_60S";
inline constexpr char kExtensionKilled[] = "S_EXTENSION_KILLED";
inline constexpr char kRekeyFailed[] = "S_REKEY_FAILED";
inline constexpr char kUnknown[] = "X_UNKNOWN";
}  // namespace outcome

// The result of one climb over candidate nodes.
struct ClimbResult {
  bool won = false;
  bool cancelled = false;
  std::optional<base::Error> startError;
  std::string lastFailure;  // "handshake", "no_data", "dns_failed" or empty
  std::string lastDetail;
};

// The failure a climb that did not win closes its attempt with; a cancelled climb's text is
// `stop_reason`.
Failure FailureOf(const ClimbResult& r, const std::string& stop_reason);

}  // namespace kelbo::core
