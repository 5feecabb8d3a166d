// What the speed test screen writes: the results table's rows and the status line, from a
// state and the message catalog.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/speedtest/speed_test_cubit.h"

namespace kelbo::app {

struct SpeedTestRow {
  std::string label;
  std::string value;
  bool dividerBefore = false;
};

// A measured value rounded to a whole number (halves away from zero), or "-".
std::string roundedOrDash(const std::optional<double>& value);

// The eight rows: protocol, endpoint, endpoint address, download, upload, latency, jitter,
// packet loss.
std::vector<SpeedTestRow> speedTestRows(const SpeedTestState& state, const AppLocalizations& l10n);

// The status line under the button; empty when idle.
std::string speedTestStatus(SpeedTestPhase phase, const AppLocalizations& l10n);

}  // namespace kelbo::app
