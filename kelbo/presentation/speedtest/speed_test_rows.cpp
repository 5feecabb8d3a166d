/*
 * Turns a speed test state into display text: a fixed list of labelled rows and a one-line status.
 * The functions depend only on their arguments and keep nothing between calls. Missing figures
 * become dashes instead of dropped rows, so the number and order of rows stay the same for every
 * state and a caller may match rows by index.
 */
#include "kelbo/presentation/speedtest/speed_test_rows.h"

#include <cmath>

namespace kelbo::app {

namespace {
constexpr const char* kDash = "-";
}

std::string roundedOrDash(const std::optional<double>& value) {
  // The finite check must come before llround, whose result is unspecified for NaN and infinity. A
  // finite 24.49 gives "24".
  if (!value || !std::isfinite(*value)) return kDash;
  return std::to_string(std::llround(*value));
}

std::vector<SpeedTestRow> speedTestRows(const SpeedTestState& s, const AppLocalizations& l10n) {
  // Hides the three endpoint rows when idle or failed, even if a location is known. The measured
  // rows below ignore the phase.
  const bool showsEndpoint = s.phase != SpeedTestPhase::idle && s.phase != SpeedTestPhase::error;
  const std::string protocol =
      showsEndpoint && s.geo ? l10n.speedTestProtocolAuto() : std::string(kDash);
  const std::string endpoint = showsEndpoint && s.geo ? s.geo->locationLabel() : kDash;
  const std::string endpointIp = showsEndpoint && s.geo ? s.geo->query : kDash;
  return {
      {l10n.speedTestProtocol(), protocol, false},
      {l10n.speedTestEndpoint(), endpoint, false},
      {l10n.speedTestEndpointIp(), endpointIp, false},
      {l10n.speedTestDownload(), l10n.speedTestMbps(roundedOrDash(s.download)), true},
      {l10n.speedTestUpload(), l10n.speedTestMbps(roundedOrDash(s.upload)), true},
      {l10n.speedTestLatency(), l10n.speedTestMs(roundedOrDash(s.latency)), true},
      {l10n.speedTestJitter(), l10n.speedTestMs(roundedOrDash(s.jitter)), true},
      {l10n.speedTestPacketLoss(), l10n.speedTestPercent(roundedOrDash(s.packetLoss)), true},
  };
}

std::string speedTestStatus(SpeedTestPhase phase, const AppLocalizations& l10n) {
  switch (phase) {
    case SpeedTestPhase::idle:
      return "";
    case SpeedTestPhase::preparing:
      return l10n.speedTestPreparing();
    case SpeedTestPhase::latency:
      return l10n.speedTestTestingLatency();
    case SpeedTestPhase::download:
      return l10n.speedTestTestingDownload();
    case SpeedTestPhase::upload:
      return l10n.speedTestTestingUpload();
    case SpeedTestPhase::complete:
      return l10n.speedTestComplete();
    case SpeedTestPhase::error:
      return l10n.speedTestErrorDesktop();
  }
  // Reached only for a value outside the named phases.
  return "";
}

}  // namespace kelbo::app
