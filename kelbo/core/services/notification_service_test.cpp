/*
 * Drives NotificationService against a mock notification daemon on a private session bus, checking
 * both what goes out over D-Bus and what lands in the log. A test starts the daemon when it wants
 * one, calls the service, then reads back the Notify calls the daemon recorded or has signals sent
 * to the service. Other tests run without a daemon, at least at first, to exercise the failure
 * path and the answers that need no server. Signals and stream events may come later than the call
 * that caused them, so tests run the loop before judging them.
 */
#include "kelbo/core/services/notification_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/core/services/testing/dbus_mock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using toolkit::testing::await;

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// The service is built by a member initialiser, before SetUp() runs, so its constructor must not
// connect to the session bus: in the first test of a process the private one is not in place yet.
class NotificationTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    // Also exports the private bus's address to the environment, so it has to come before the
    // first connection. Later tests in the same process get the same bus back.
    testing::privateSessionBus();
    LogDirFixture::SetUp();
    await(core::CrashLog::init());
  }
  void TearDown() override {
    // The mock is a member and outlives this method, so it is still on the bus while the service
    // goes and the loop drains.
    service.reset();
    toolkit::drainLoop();
    LogDirFixture::TearDown();
  }

  // Lets signals already on their way arrive.
  static void settle() {
    // The predicate never holds, so this runs the loop for the full 200 ms. A test that expects
    // nothing more to happen has no event to wait for and needs a fixed span.
    toolkit::runLoopUntil([] { return false; }, std::chrono::milliseconds(200));
  }
  std::string log() const { return read(logPath()); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Returns once the mock owns its bus name, so a show() right after it finds a server. Until this
  // is called `server` is null, and posted() must not be used.
  void startServer() { server = std::make_unique<testing::DBusMock>("notification_daemon", kServer); }

  // Each Notify the server received: (app, replaces id, icon, summary, body, actions).
  struct Posted {
    std::string app;
    guint32 replaces;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    guint32 id;  // what the server answered (the mock numbers from 1)
  };
  std::vector<Posted> posted() {
    std::vector<Posted> out;
    for (const auto& call : server->methodCalls(kPath, "Notify")) {
      Posted p;
      const char* app = nullptr;
      const char* icon = nullptr;
      const char* summary = nullptr;
      const char* body = nullptr;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 expire = 0;
      // The format must match the tuple's type exactly. "&s" lends pointers into the variant,
      // valid only while `call` lives, hence the copies into std::string below; the iterator and
      // the hints are owned here and must be released.
      g_variant_get(call.get(), "(&su&s&s&sas@a{sv}i)", &app, &p.replaces, &icon, &summary, &body,
                    &actions, &hints, &expire);
      p.app = app;
      p.summary = summary;
      p.body = body;
      const char* a = nullptr;
      while (g_variant_iter_next(actions, "&s", &a)) p.actions.emplace_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      out.push_back(p);
    }
    return out;
  }

  std::unique_ptr<testing::DBusMock> server;
  std::unique_ptr<NotificationService> service = std::make_unique<NotificationService>();
};

TEST_F(NotificationTest, SecondDropReplacesTheFirstNotification) {
  startServer();
  await(service->init());
  EXPECT_TRUE(logHas("Notifications: initialized on linux (permissionModel=false)"));
  await(service->show("Kill switch", "Traffic is blocked"));
  await(service->show("Kill switch again", "Still blocked"));
  const auto calls = posted();
  // ASSERT, not EXPECT: the lines below index into `calls`, so the test has to stop here if a post
  // is missing.
  ASSERT_EQ(calls.size(), 2u);
  // A replaces id of 0 asks the server for a new notification.
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[0].summary, "Kill switch");
  EXPECT_EQ(calls[0].body, "Traffic is blocked");
  // Actions travel as a flat list of key and label pairs: key "default", label "Open". The key is
  // what comes back in ActionInvoked.
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Open"}));
  // The mock hands out 1 first; the second post names it, so the desktop keeps one.
  EXPECT_EQ(calls[1].replaces, 1u);
  EXPECT_EQ(calls[1].summary, "Kill switch again");
  EXPECT_TRUE(logHas("Notifications: shown \"Kill switch\" payload=kill_switch_drop"));
  EXPECT_TRUE(logHas("Notifications: shown \"Kill switch again\" payload=kill_switch_drop"));
}

TEST_F(NotificationTest, ClosedNotificationIsPostedAfreshNextTime) {
  startServer();
  // There is no init() before this, so show() has to reach the server by itself.
  await(service->show("A", "a"));
  // Id 1 is the one the mock gave "A". Closing it must make the service forget that id, so "B"
  // goes out with replaces 0 instead of 1.
  server->call(kPath, "org.freedesktop.Notifications", "CloseNotification",
               g_variant_new("(u)", 1u));
  settle();  // the NotificationClosed signal
  await(service->show("B", "b"));
  const auto calls = posted();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].replaces, 0u);
}

TEST_F(NotificationTest, NoServerIsLoggedOnceAndLaterShowsStillTry) {
  await(service->init());
  // Only the fixed start of the line is checked, as the rest is the error's own text.
  EXPECT_TRUE(logHas("Notifications: initialize failed on linux: "));
  EXPECT_TRUE(logHas(" — pushes will not show"));
  await(service->show("Lost", "body"));
  EXPECT_TRUE(logHas("notification show failed: "));
  // The server comes up later: init is not retried, but show reaches it.
  startServer();
  await(service->init());
  await(service->show("Found", "body"));
  EXPECT_TRUE(logHas("Notifications: shown \"Found\" payload=kill_switch_drop"));
  const std::string all = log();
  // The failure line says "initialize failed on", which this search does not match, so a hit could
  // only come from an init() that reported success.
  EXPECT_EQ(all.find("Notifications: initialized on"), std::string::npos);
}

TEST_F(NotificationTest, PermissionIsAlwaysGrantedAndEachGrantIsAnnounced) {
  int grants = 0;
  // Two requests must give two events, while hasPermission() only answers. No server is started,
  // so the answers cannot depend on one.
  auto sub = service->onPermissionGranted().listen([&](bool) { ++grants; });
  EXPECT_TRUE(await(service->hasPermission()));
  EXPECT_TRUE(await(service->requestPermission()));
  EXPECT_TRUE(await(service->requestPermission()));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return grants == 2; }, std::chrono::seconds(2)));
}

TEST_F(NotificationTest, TapOnOurNotificationReachesTheTapStream) {
  startServer();
  std::vector<std::optional<std::string>> taps;
  auto sub = service->onNotificationTap().listen([&](const auto& p) { taps.push_back(p); });
  await(service->show("Kill switch", "body"));
  // Another application's notification (id 7) and a stranger's forged signal go nowhere.
  server->emitSignal(kPath, "org.freedesktop.Notifications", "ActionInvoked", "us",
                     g_variant_new_parsed("[<uint32 7>, <'default'>]"));
  // Path, interface, id and action all match the real notification; only the sender differs, being
  // the test's own connection and not the owner of the server's name.
  g_dbus_connection_emit_signal(server->connection(), nullptr, kPath,
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", 1u, "default"), nullptr);
  server->emitSignal(kPath, "org.freedesktop.Notifications", "ActionInvoked", "us",
                     g_variant_new_parsed("[<uint32 1>, <'default'>]"));
  // Waits for the first tap, then settles, so that a wrongly accepted signal would have time to
  // show up as a second entry.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !taps.empty(); }, std::chrono::seconds(5)));
  settle();
  ASSERT_EQ(taps.size(), 1u);
  // The signal carries only an id and an action key, so the payload has to come from the service.
  EXPECT_EQ(taps[0], std::optional<std::string>("kill_switch_drop"));
  EXPECT_TRUE(logHas("Notifications: tapped payload=kill_switch_drop type=selectedNotification"));
}

TEST_F(NotificationTest, SettingsPageAndLaunchPayloadDoNotExistHere) {
  await(service->openSystemSettings());
  EXPECT_EQ(await(service->takeLaunchPayload()), std::nullopt);
  EXPECT_TRUE(
      logHas("T4R-114: no per-app notification settings page on Linux — nothing to open"));
  EXPECT_TRUE(logHas(
      "Notifications: no launch-details API on linux — a tap that starts the app cannot be "
      "routed (a tap while it runs still is)"));
}

}  // namespace
}  // namespace kelbo::app
