/*
 * Drives the start-up update check end to end against a scripted HTTP server and judges it by the
 * returned status, the stored status and the log text. A test sets the server's answer, builds a
 * service for one build number and awaits its check; the base fixture owns the server, client and
 * data source they share. Failures come out as the all-false status, so the log is what tells one
 * kind from another. The wiring tests at the end run on the same fixture, with the locator emptied
 * around them.
 */
#include "kelbo/core/update/update_service.h"

#include <gtest/gtest.h>

#include "kelbo/app/di/setup_service_locator.h"
#include "kelbo/core/links/share_service.h"
#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/update/manifest_server.h"
#include "kelbo/core/update/store_version_service.h"
#include "kelbo/presentation/update/app_update_cubit.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/http_client.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using toolkit::testing::await;

class UpdateServiceTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    // The log must be open before a check runs, because the tests read its lines back through
    // log().
    await(core::CrashLog::init());
    uncaught = std::make_unique<toolkit::testing::UncaughtCollector>();
    http = std::make_shared<toolkit::HttpClient>();
    // The source keeps the address it gets here. A test that wants another one replaces source
    // before it calls serviceFor, as NoServerAtAll does.
    source = std::make_shared<UpdateManifestDataSource>(http, server.baseUrl());
  }
  void TearDown() override {
    // The loop is drained while the collector still exists, so that errors from work the test left
    // behind are counted too.
    toolkit::drainLoop();
    EXPECT_EQ(uncaught->errors, std::vector<std::string>{});
    uncaught.reset();
    LogDirFixture::TearDown();
  }

  // The build number goes in as text, so a test can pass one that does not parse.
  std::shared_ptr<UpdateService> serviceFor(std::string build) {
    auto info = std::make_shared<AppInfoService>("1.0.0", std::move(build), nullptr);
    return std::make_shared<UpdateService>(source, info);
  }
  UpdateStatus checkWith(const std::string& build, const std::string& manifest) {
    server.serve(200, "application/json", manifest);
    // The service stays in the fixture so that a test can read status() after the check. A new one
    // per call starts all false, so no outcome carries over from an earlier call.
    service = serviceFor(build);
    return await(service->check());
  }
  std::string log() { return read(logPath()); }

  testing::ManifestServer server;
  std::shared_ptr<toolkit::HttpClient> http;
  std::shared_ptr<UpdateManifestDataSource> source;
  std::shared_ptr<UpdateService> service;
  std::unique_ptr<toolkit::testing::UncaughtCollector> uncaught;
};

TEST_F(UpdateServiceTest, NewerLatestBuildOffersAnUpdateAndLogsTheComparison) {
  auto s = checkWith("120", R"({"minBuild":100,"latestBuild":130,"latestVersion":"2.4.0",
                                "downloadUrl":"https://dl.test/kelbo.deb"})");
  // The minimum of 100 is below build 120, so nothing is forced; the latest, 130, is above it, so
  // an update is offered.
  EXPECT_FALSE(s.required);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.latestBuild, 130);
  EXPECT_EQ(s.latestVersion, "2.4.0");
  EXPECT_EQ(s.downloadUrl, "https://dl.test/kelbo.deb");
  EXPECT_EQ(service->status(), s);
  EXPECT_NE(log().find("  update: build=120 vs UpdateManifest(min=100 latest=130 version=2.4.0) → "
                       "UpdateStatus(required=false available=true latest=2.4.0)\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(server.lastPath(), "/linux/update.json");
  // Without this header a cache could answer with an old manifest and hide a raised minimum build.
  EXPECT_EQ(server.lastCacheControl(), "no-cache");
}

// Required means build < minBuild and available means build < latestBuild, each judged alone.
// Build 120 against 120 and 120 gives neither; against a minimum of 121 and a latest of 90 it is
// required though nothing newer is on offer.
TEST_F(UpdateServiceTest, ComparisonsAreStrictAndIndependent) {
  struct Case {
    const char* build;
    // Bounds may arrive as a number, as digits in a string or as hex text: "0x80" is 128, which is
    // above 120. A missing bound gates nothing, and spaces around the build number are ignored.
    const char* manifest;
    bool required, available;
  } cases[] = {
      {"120", R"({"minBuild":"121","latestBuild":130})", true, true},
      {"120", R"({"minBuild":120,"latestBuild":120})", false, false},
      {"120", R"({"minBuild":121,"latestBuild":90})", true, false},
      {"120", R"({"minBuild":100.0,"latestBuild":"0x80"})", false, true},
      {"120", R"({})", false, false},
      {" 120 ", R"({"minBuild":121})", true, false},
  };
  for (const auto& c : cases) {
    auto s = checkWith(c.build, c.manifest);
    EXPECT_EQ(s.required, c.required) << c.build << " " << c.manifest;
    EXPECT_EQ(s.available, c.available) << c.build << " " << c.manifest;
  }
  auto s = checkWith("120", R"({"minBuild":1})");
  // A manifest without a downloadUrl still yields a link, built from the address the source was
  // given.
  EXPECT_EQ(s.downloadUrl, server.baseUrl() + "/download/linux");
}

TEST_F(UpdateServiceTest, UnreadableBuildNumberSendsNothing) {
  for (const char* build : {"", "1.2.0"}) {
    service = serviceFor(build);
    EXPECT_EQ(await(service->check()), UpdateStatus::allFalse());
    EXPECT_NE(log().find(std::string("  update: skipped — build number unreadable (\"") + build +
                         "\"), not gating on it\n"),
              std::string::npos)
        << log();
  }
  // The count covers both builds of the loop. With no number to compare, the check has to stop
  // before it sends a request.
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(UpdateServiceTest, BadAnswersLetTheBuildRun) {
  // A parser that recurses once per bracket without a limit would overflow the stack on this
  // instead of reporting an error. The string is a named local because the table below keeps only
  // its c_str() pointer.
  const std::string deeplyNested(200000, '[');
  // The bodies with a minimum of 999 would force an update on build 120 if they were used. All
  // false therefore shows that one field of the wrong type, such as a numeric latestVersion,
  // rejects the whole manifest, and that a 404 body is not taken as one.
  struct Case {
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {200, "application/json", R"({"minBuild":999,"latestVersion":3})"},
      {200, "application/json", R"([{"minBuild":999}])"},
      {200, "application/json", R"("text")"},
      {200, "application/json", "{not json"},
      {200, "text/plain", "<html>not json</html>"},
      {200, "text/plain", "[1]"},
      {200, "application/json", ""},
      {404, "application/json", R"({"minBuild":999})"},
      {500, "text/html", "<h1>oops</h1>"},
      {200, "application/json", R"({"minBuild":999,"downloadUrl":{"evil":true}})"},
      {200, "application/json", deeplyNested.c_str()},
  };
  service = serviceFor("120");
  for (const auto& c : cases) {
    server.serve(c.status, c.type, c.body);
    auto s = await(service->check());
    EXPECT_EQ(s, UpdateStatus::allFalse()) << c.status << " " << c.body;
    EXPECT_EQ(service->status(), UpdateStatus::allFalse());
  }
  const std::string text = log();
  EXPECT_NE(text.find("  update: manifest check failed (HttpException [badResponse]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(") — allowing this build to run\n"), std::string::npos);
  // The text spans all the cases, so this shows that none of them got as far as a comparison.
  EXPECT_EQ(text.find("update: build=120 vs"), std::string::npos) << text;
}

TEST_F(UpdateServiceTest, AVersionTextCannotForgeALogLine) {
  // In the raw literal \n is a JSON escape, which parsing turns into a real line break. The status
  // keeps that break, while the log has to print a space there, or the rest would stand as a line
  // of its own.
  auto s = checkWith("120",
                     R"({"latestBuild":130,"latestVersion":"2.4.0\n2026-01-01T00:00:00  forged"})");
  EXPECT_EQ(s.latestVersion, "2.4.0\n2026-01-01T00:00:00  forged");
  const std::string text = log();
  EXPECT_NE(text.find("version=2.4.0 2026-01-01T00:00:00  forged)"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n2026-01-01T00:00:00  forged"), std::string::npos) << text;
}

TEST_F(UpdateServiceTest, ManifestServedAsTextIsDecodedHere) {
  server.serve(200, "text/plain", R"({"minBuild":121,"latestVersion":"9"})");
  service = serviceFor("120");
  auto s = await(service->check());
  // 121 is above build 120, so this holds only if the plain-text body was parsed as JSON.
  EXPECT_TRUE(s.required);
  EXPECT_EQ(s.latestVersion, "9");
}

TEST_F(UpdateServiceTest, NoServerAtAll) {
  // Port 1 on the loopback address normally has no listener, so the connection itself fails.
  source = std::make_shared<UpdateManifestDataSource>(http, "http://127.0.0.1:1");
  service = serviceFor("120");
  EXPECT_EQ(await(service->check()), UpdateStatus::allFalse());
  EXPECT_NE(log().find("update: manifest check failed (HttpException [connectionError]"),
            std::string::npos)
      << log();
}

TEST_F(UpdateServiceTest, SlowManifestIsNotWaitedForAndItsLateAnswerIsDropped) {
  // The fake clock has to be in place before check() starts, so that the timeout is measured on
  // it.
  toolkit::ScopedFakeClock clock;
  server.serve(200, "application/json", R"({"minBuild":999})");
  server.hold();
  service = serviceFor("120");
  auto pending = service->check();
  // Time moves only after the request has arrived, so the timeout hits a check that is waiting for
  // its answer.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return server.requests() == 1; }, 5s));
  // The limit is 6 s: at 5999 ms the check must still be pending, and one more millisecond ends
  // it.
  clock.advance(5999ms);
  toolkit::drainLoop();
  EXPECT_FALSE(pending.isDone());
  clock.advance(1ms);
  EXPECT_EQ(await(pending), UpdateStatus::allFalse());
  EXPECT_NE(log().find("update: manifest check failed (TimeoutException after"), std::string::npos)
      << log();
  // The answer that comes after the cap changes nothing.
  server.release();
  // The condition is never true, so the loop keeps turning until the limit and the late answer can
  // arrive. Its minimum of 999 would set required if it were still taken.
  toolkit::runLoopUntil([] { return false; }, 300ms);
  EXPECT_EQ(service->status(), UpdateStatus::allFalse());
  EXPECT_EQ(log().find("update: build="), std::string::npos);
}

class UpdateWiringTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    UpdateServiceTest::SetUp();
    // The locator is shared by the whole process, so registrations of another test would otherwise
    // show up here.
    getIt.instance().reset();
  }
  void TearDown() override {
    // Emptied first, so that the services it holds go while the log and the error collector still
    // exist.
    getIt.instance().reset();
    UpdateServiceTest::TearDown();
  }
};

TEST_F(UpdateWiringTest, TheLocatorMakesOneOfEachAndKeepsAnEarlierPromptHolder) {
  // Registered before the setup, which must keep this object instead of putting its own in its
  // place.
  auto early = std::make_shared<AppUpdateCubit>();
  getIt.registerSingleton<AppUpdateCubit>(early);
  getIt.registerSingleton<toolkit::HttpClient>(http);
  await(setupServiceLocator(root() / "data"));
  EXPECT_EQ(getIt.get<AppUpdateCubit>(), early);
  auto update = getIt.get<UpdateService>();
  EXPECT_EQ(update, getIt.get<UpdateService>());
  EXPECT_EQ(update->status(), UpdateStatus::allFalse());
  // The locator's source points at the website and not at the test server, so this test reads the
  // update status without running a check.
  EXPECT_EQ(getIt.get<UpdateManifestDataSource>()->baseUrl(), websiteBaseUrl());
  EXPECT_EQ(getIt.get<UrlLauncherService>(), getIt.get<UrlLauncherService>());
  EXPECT_EQ(getIt.get<ShareService>(), getIt.get<ShareService>());
  EXPECT_EQ(await(getIt.get<StoreVersionService>()->check(true, "launch")), AppUpdatePrompt::none);
}

TEST_F(UpdateWiringTest, WithoutAnEarlierHolderTheLocatorRegistersOne) {
  await(setupServiceLocator(root() / "data"));
  ASSERT_TRUE(getIt.isRegistered<AppUpdateCubit>());
  EXPECT_EQ(getIt.get<AppUpdateCubit>()->state().prompt, AppUpdatePrompt::none);
}

}  // namespace
}  // namespace kelbo::app
