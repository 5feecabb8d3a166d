/*
 * Checks, for accepted, declined, failed and unparsable links, what reaches the opener and what
 * reaches the log. The fixture's opener records its calls and answers as the test sets it, so a
 * test compares opener->calls with the log's lines. Two tests swap that opener, one for the
 * launcher's own plug-in and one for the refusing opener. The last test calls addressForLog alone.
 */
#include "kelbo/core/links/url_launcher_service.h"

#include <gtest/gtest.h>

#include "kelbo/core/links/links_test_fixture.h"
#include "kelbo/core/links/review_service.h"
#include "plugins/url_launcher/url_launcher_plugin.h"
#include "ui_engine/app_entry.h"

namespace kelbo::app {
namespace {

using testing::RecordingOpener;
using toolkit::testing::await;
using Lines = std::vector<std::string>;

class UrlLauncherServiceTest : public testing::LinksFixture {
 protected:
  UrlLauncherService service;
};

TEST_F(UrlLauncherServiceTest, OpenExternalHandsTheWholeAddressOutAndLogsOnlyFailures) {
  const std::string address = "https://kelbo.test/download/linux?channel=beta";
  await(service.openExternal(address));
  ASSERT_EQ(opener->calls.size(), 1u);
  EXPECT_EQ(opener->calls[0].url, address);
  EXPECT_EQ(opener->calls[0].mode, UrlLaunchMode::externalApplication);
  EXPECT_EQ(lines(), Lines{});

  // A decline arrives as false and gives "Could not launch"; a fail arrives as an exception and
  // gives "launch ... failed" with the error's text.
  opener->answer = RecordingOpener::Answer::decline;
  await(service.openExternal(address));
  opener->answer = RecordingOpener::Answer::fail;
  await(service.openExternal("mailto:support@kelbo.test?subject=Kelbo%20%E2%80%94%20Support"));
  EXPECT_EQ(lines(), (Lines{"Could not launch https://kelbo.test/download/linux",
                            "launch mailto:support@kelbo.test failed: url_launcher: no handler "
                            "for the address"}));
}

TEST_F(UrlLauncherServiceTest, InAppBrowserLogsTheAddressWithoutItsLoginToken) {
  const std::string account = "https://kelbo.test/en/account?loginToken=SECRET-TOKEN-123&x=1";
  await(service.openInAppBrowser(account));
  ASSERT_EQ(opener->calls.size(), 1u);
  EXPECT_EQ(opener->calls[0].url, account);
  EXPECT_EQ(opener->calls[0].mode, UrlLaunchMode::inAppBrowserView);

  // The log keeps growing through the test: one request line from the accepted call above, then a
  // request line and a failure line from this one.
  opener->answer = RecordingOpener::Answer::fail;
  await(service.openInAppBrowser(account));
  EXPECT_EQ(lines(), (Lines{"openInAppBrowser: https://kelbo.test/en/account",
                            "openInAppBrowser: https://kelbo.test/en/account",
                            "launch https://kelbo.test/en/account failed: url_launcher: no "
                            "handler for the address"}));
  // Searches the log's text as a whole, so the token would be found in whichever line it stood.
  EXPECT_EQ(read(logPath()).find("SECRET"), std::string::npos);
}

TEST_F(UrlLauncherServiceTest, TextThatIsNoAddressFailsTheCallAndLogsNothing) {
  // A port that is no number, an unclosed IPv6 bracket and a percent sign without two hex digits:
  // g_uri_split rejects all three.
  for (const char* bad : {"http://kelbo.test:port/", "http://[::1", "https://x.test/%zz"}) {
    // Neither call throws here: the error is kept in the future and surfaces at the await below.
    auto external = service.openExternal(bad);
    auto inApp = service.openInAppBrowser(bad);
    EXPECT_THROW(await(external), InvalidAddressError) << bad;
    EXPECT_THROW(await(inApp), InvalidAddressError) << bad;
  }
  EXPECT_TRUE(opener->calls.empty());
  EXPECT_EQ(lines(), Lines{});
}

// The launcher's own plug-in behind the seam: refusals that happen before anything is opened.
class OnePluginRegistry : public ui_engine::PluginRegistry {
 public:
  std::shared_ptr<ui_engine::Plugin> Find(std::string_view name) const override {
    return name == plugins::UrlLauncher::kName ? plugin : nullptr;
  }
  std::vector<std::string> Names() const override { return {plugins::UrlLauncher::kName}; }
  std::shared_ptr<ui_engine::Plugin> plugin = plugins::MakeUrlLauncher();
};

TEST_F(UrlLauncherServiceTest, TheDesktopPluginRefusesMailInTheInAppViewAndItIsLogged) {
  OnePluginRegistry registry;
  // Replaces the recording opener with a PluginOpener, which shares ownership of the plug-in and
  // keeps no reference to the registry.
  ASSERT_TRUE(installUrlOpenerFromPlugins(&registry));
  await(service.openInAppBrowser("mailto:support@kelbo.test?subject=Help"));
  // A relative reference parses as an address but no desktop handler can take it.
  await(service.openExternal("no-scheme-here"));
  const auto l = lines();
  // openInAppBrowser gives two lines, its request and the failure; openExternal logs no request
  // and gives only the failure.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "openInAppBrowser: mailto:support@kelbo.test");
  EXPECT_EQ(l[1],
            "launch mailto:support@kelbo.test failed: url_launcher: the in-app browser view opens "
            "only http and https addresses, not mailto");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(l[2].rfind("launch no-scheme-here failed: url_launcher: not a valid address: ", 0), 0u)
      << l[2];
}

TEST_F(UrlLauncherServiceTest, WithoutAnInstalledOpenerEveryLaunchIsLoggedAsFailed) {
  // A null registry returns false without touching the installed opener, so the recording one has
  // to be removed by setInstance below.
  EXPECT_FALSE(installUrlOpenerFromPlugins(nullptr));
  UrlOpener::setInstance(nullptr);
  await(service.openExternal("https://kelbo.test/"));
  EXPECT_EQ(lines(), (Lines{"launch https://kelbo.test/ failed: url_launcher: no URL opener is "
                            "installed"}));
}

TEST_F(UrlLauncherServiceTest, ReviewRequestOnlyWritesItsLine) {
  ReviewService review;
  await(review.requestReview());
  EXPECT_EQ(lines(), Lines{"requestReview skipped: no store on this platform"});
  EXPECT_TRUE(opener->calls.empty());
}

TEST(AddressForLog, CutsFromTheFirstQuestionMark) {
  // The first "?" is at index 16, so the 16 characters before it remain and the second "?" goes
  // with the rest.
  EXPECT_EQ(addressForLog("https://x.test/a?b=1?c"), "https://x.test/a");
  EXPECT_EQ(addressForLog("https://x.test/a"), "https://x.test/a");
  EXPECT_EQ(addressForLog("?token"), "");
  // The newline becomes a blank, which keeps the forged entry on the same log line.
  EXPECT_EQ(addressForLog("https://x.test/a\n2026-01-01  forged?t"),
            "https://x.test/a 2026-01-01  forged");
}

}  // namespace
}  // namespace kelbo::app
