// The error alert's message for each kind of failure, and the session clock's reading.
#include "kelbo/presentation/home/home_texts.h"

#include <gtest/gtest.h>

#include "kelbo/core/localization/app_strings.h"
#include "kelbo/l10n/app_localizations.h"

namespace kelbo::app {
namespace {

using Stage = VpnFailureStage;

// The attempt id is empty in every row, so no support code is added and the message must equal the
// stage's bare text. Extension approval has two rows because its message also depends on the
// failure's text.
TEST(VpnFailureMessage, EachStageHasItsText) {
  auto l10n = appStrings();
  struct Case {
    Stage stage;
    std::string text;
    const std::string& expected;
  };
  const std::vector<Case> cases = {
      {Stage::catalog, "", l10n->vpnErrorCatalog()},
      {Stage::node, "", l10n->vpnErrorNode()},
      {Stage::access, "", l10n->vpnErrorAccess()},
      {Stage::permission, "", l10n->vpnNotAllowedMessage()},
      {Stage::start, "", l10n->vpnErrorStart()},
      {Stage::otherVpn, "", l10n->vpnErrorOtherVpn()},
      {Stage::profileStuck, "", l10n->vpnErrorProfileStuck()},
      {Stage::serviceUnavailable, "", l10n->vpnErrorServiceUnavailable()},
      {Stage::extensionApproval, "disabled", l10n->vpnErrorExtensionDisabled()},
      {Stage::extensionApproval, "pending", l10n->vpnErrorExtensionApproval()},
      {Stage::moveToApplications, "", l10n->vpnErrorMoveToApplications()},
      {Stage::handshake, "", l10n->vpnErrorHandshake()},
      {Stage::dns, "", l10n->vpnErrorDns()},
      {Stage::clock, "", l10n->vpnErrorClock()},
      {Stage::offline, "", l10n->alertNoInternetMessage()},
      {Stage::unknown, "", l10n->alertErrorMessage()},
  };
  // Stage and text are both printed on a mismatch, since the stage alone would not tell the two
  // extension rows apart.
  for (const Case& c : cases) {
    EXPECT_EQ(vpnFailureMessage(*l10n, VpnFailure(c.stage, "X", "", c.text)), c.expected)
        << name(c.stage) << " " << c.text;
  }
  EXPECT_EQ(vpnFailureMessage(*l10n, std::nullopt), l10n->alertErrorMessage());
}

// An id of 32 characters is cut to eight, one of five is used whole, and an empty one adds neither
// the code's sentence nor the space before it.
TEST(VpnFailureMessage, SupportCodeIsTheAttemptIdsFirstEightCharacters) {
  auto l10n = appStrings();
  const std::string base = l10n->vpnErrorHandshake();
  auto message = [&](std::string attempt) {
    return vpnFailureMessage(*l10n, VpnFailure(Stage::handshake, "N_X", std::move(attempt), ""));
  };
  EXPECT_EQ(message("0123456789abcdef0123456789abcdef"),
            base + " " + l10n->vpnErrorSupportCode("01234567"));
  EXPECT_EQ(message("abcde"), base + " " + l10n->vpnErrorSupportCode("abcde"));
  EXPECT_EQ(message(""), base);
  // Pins the actual wording, because the checks above only compare the message with what the same
  // text call returns.
  EXPECT_EQ(l10n->vpnErrorSupportCode("01234567"), "Support code: 01234567");
}

// 3725 is one hour (3600), two minutes (120) and five seconds. 360000 is exactly 100 hours, which
// widens the first part to three digits instead of wrapping round.
TEST(SessionTime, PadsEachPartAndLetsHoursGrow) {
  EXPECT_EQ(formatSessionTime(0), "00:00:00");
  EXPECT_EQ(formatSessionTime(59), "00:00:59");
  EXPECT_EQ(formatSessionTime(3725), "01:02:05");
  EXPECT_EQ(formatSessionTime(360000), "100:00:00");
  EXPECT_EQ(formatSessionTime(-5), "00:00:00");
}

}  // namespace
}  // namespace kelbo::app
