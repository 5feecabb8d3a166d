// The home screen's texts that are worked out rather than looked up: the error alert's message
// for a failure and the session clock's reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelbo/domain/vpn/vpn_models.h"

namespace kelbo::app {

class AppLocalizations;

// The error alert's message: the text of the failure's stage, followed by the support code
// when the failure has one. No failure reads as the generic error.
std::string vpnFailureMessage(const AppLocalizations& l10n,
                              const std::optional<VpnFailure>& failure);

// "HH:MM:SS", each part at least two digits; hours run on past 99. Negative counts read as 0.
std::string formatSessionTime(int64_t seconds);

}  // namespace kelbo::app
