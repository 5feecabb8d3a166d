/*
 * Turns a failure or a count of seconds into text for the home screen. A failure picks its
 * sentence by stage and then has its support code appended, while a stage without a sentence of
 * its own falls back to the generic error.
 */
#include "kelbo/presentation/home/home_texts.h"

#include <fmt/format.h>

#include "kelbo/l10n/app_localizations.h"

namespace kelbo::app {

namespace {

std::string stageText(const AppLocalizations& l10n, const VpnFailure& failure) {
  switch (failure.stage()) {
    case VpnFailureStage::catalog:
      return l10n.vpnErrorCatalog();
    case VpnFailureStage::node:
      return l10n.vpnErrorNode();
    case VpnFailureStage::access:
      return l10n.vpnErrorAccess();
    case VpnFailureStage::permission:
      return l10n.vpnNotAllowedMessage();
    case VpnFailureStage::start:
      return l10n.vpnErrorStart();
    case VpnFailureStage::otherVpn:
      return l10n.vpnErrorOtherVpn();
    case VpnFailureStage::profileStuck:
      return l10n.vpnErrorProfileStuck();
    case VpnFailureStage::serviceUnavailable:
      return l10n.vpnErrorServiceUnavailable();
    case VpnFailureStage::extensionApproval:
      // Only this stage also looks at the failure's text: exactly "disabled" picks the first
      // message, and any other text, even an empty one, picks the approval message.
      return failure.text() == "disabled" ? l10n.vpnErrorExtensionDisabled()
                                          : l10n.vpnErrorExtensionApproval();
    case VpnFailureStage::moveToApplications:
      return l10n.vpnErrorMoveToApplications();
    case VpnFailureStage::handshake:
      return l10n.vpnErrorHandshake();
    case VpnFailureStage::dns:
      return l10n.vpnErrorDns();
    case VpnFailureStage::clock:
      return l10n.vpnErrorClock();
    case VpnFailureStage::offline:
      return l10n.alertNoInternetMessage();
    // Leaves the switch for the generic message below. Without a default label, compilers that
    // warn about unhandled enumerators can point out a newly added stage.
    case VpnFailureStage::unknown:
      break;
  }
  return l10n.alertErrorMessage();
}

}  // namespace

std::string vpnFailureMessage(const AppLocalizations& l10n,
                              const std::optional<VpnFailure>& failure) {
  if (!failure) return l10n.alertErrorMessage();
  std::string text = stageText(l10n, *failure);
  const std::string code = failure->supportCode();
  if (!code.empty()) text += " " + l10n.vpnErrorSupportCode(code);
  return text;
}

std::string formatSessionTime(int64_t seconds) {
  // Clamped first because / and % keep the sign in C++, so -5 would put a minus sign into the
  // seconds.
  if (seconds < 0) seconds = 0;
  // For 3725: 3725 / 3600 is 1, the remainder 125 / 60 is 2, and 3725 % 60 is 5, giving
  // "01:02:05".
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

}  // namespace kelbo::app
