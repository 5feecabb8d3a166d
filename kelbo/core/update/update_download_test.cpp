/*
 * Runs openUpdateDownload against a real UrlLauncherService whose opener is a recording double
 * from the fixture. The call returns before its work is known to be done, so each test drains the
 * loop before looking at the recorded calls and errors.
 */
#include "kelbo/core/update/update_download.h"

#include <gtest/gtest.h>

#include "kelbo/core/links/links_test_fixture.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/platform/service_locator.h"

namespace kelbo::app {
namespace {

class UpdateDownloadTest : public testing::LinksFixture {
 protected:
  void SetUp() override {
    LinksFixture::SetUp();
    // Clears earlier registrations first; the launcher is then built on the first get, inside the
    // call under test.
    getIt.instance().reset();
    getIt.registerLazySingleton<UrlLauncherService>(
        [] { return std::make_shared<UrlLauncherService>(); });
  }
  void TearDown() override {
    getIt.instance().reset();
    LinksFixture::TearDown();
  }
};

TEST_F(UpdateDownloadTest, OpensTheDownloadAddressOutsideTheApplication) {
  UpdateStatus status;
  status.required = true;
  status.downloadUrl = "https://kelbo.test/download/linux";
  openUpdateDownload(status);
  toolkit::drainLoop();
  ASSERT_EQ(opener->calls.size(), 1u);
  EXPECT_EQ(opener->calls[0].url, "https://kelbo.test/download/linux");
  EXPECT_EQ(opener->calls[0].mode, UrlLaunchMode::externalApplication);
}

TEST_F(UpdateDownloadTest, AnAddressThatDoesNotParseIsLeftToTheUncaughtErrorHandler) {
  UpdateStatus status;
  // The bracket of the IPv6 host is never closed, so the address cannot be parsed and the opener
  // must not be reached.
  status.downloadUrl = "http://[::1";
  openUpdateDownload(status);
  toolkit::drainLoop();
  toolkit::drainLoop();
  EXPECT_TRUE(opener->calls.empty());
  ASSERT_EQ(uncaught->errors.size(), 1u);
  EXPECT_NE(uncaught->errors[0].find("not a valid address"), std::string::npos);
  uncaught->errors.clear();
}

}  // namespace
}  // namespace kelbo::app
