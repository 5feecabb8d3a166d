/*
 * Posts a desktop notification over D-Bus and turns clicks on it into stream events. The other
 * public coroutines first await init(), which probes the server once; show() then awaits connect()
 * too, so the bus is open and the signal subscription in place before anything is posted. The id
 * returned by the server is kept in serverId_ and ties the steps together: the next post replaces
 * that id, clicks are matched against it, and a close signal resets it to 0.
 */
#include "kelbo/core/services/notification_service.h"

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/services/dbus_call.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

using toolkit::Future;

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Kelbo";
constexpr const char* kPlatform = "linux";
// The freedesktop name of the action that a click on the notification's body invokes.
constexpr const char* kDefaultActionKey = "default";
// Let the notification server choose how long the notification stays.
constexpr int kServerDefaultExpiry = -1;

void Log(const std::string& line) { core::CrashLog::write(line); }

std::string ErrorText(std::exception_ptr e) { return toolkit::describeError(e); }

}  // namespace

NotificationService::NotificationService(GBusType bus) : busType_(bus) {}

NotificationService::~NotificationService() {
  if (bus_ && actionSubscription_ != 0) {
    // The subscription holds a raw pointer to this object while the connection may live on, so it
    // has to end here.
    g_dbus_connection_signal_unsubscribe(bus_.get(), actionSubscription_);
  }
}

Future<void> NotificationService::init() {
  // Kept alive across the waits when shared (as the service locator holds it).
  auto self = weak_from_this().lock();
  // A second caller returns at once, even while the first attempt is still waiting. The end of
  // init() therefore does not prove that bus_ is set, which is why show() awaits connect() itself.
  if (initialised_) co_return;
  initialised_ = true;
  try {
    co_await connect();
    // Asking for the server's capabilities proves that a notification server answers.
    co_await dbusCall(bus_.get(), kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr);
    Log(std::string("Notifications: initialized on ") + kPlatform + " (permissionModel=false)");
  } catch (...) {
    Log(std::string("Notifications: initialize failed on ") + kPlatform + ": " +
        ErrorText(std::current_exception()) + " — pushes will not show");
  }
}

Future<void> NotificationService::connect() {
  auto self = weak_from_this().lock();
  if (!bus_) {
    auto bus = co_await dbusBus(busType_);
    // Checked again after the wait, because another connect() may have finished meanwhile. The
    // first connection stays, since the subscription is made on it.
    if (!bus_) bus_ = std::move(bus);
  }
  subscribeActions();
}

void NotificationService::subscribeActions() {
  // 0 means not subscribed. A second subscription would report each click twice.
  if (actionSubscription_ != 0) return;
  // Only the owner of the server's name can reach us here: the bus filters by sender.
  actionSubscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), kBusName, kInterface, nullptr, kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char* signal,
         GVariant* parameters, gpointer self) {
        auto* service = static_cast<NotificationService*>(self);
        const std::string name = signal;
        // The argument types are checked before unpacking, because g_variant_get requires a format
        // that matches the value.
        if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
          guint32 id = 0;
          const char* key = nullptr;
          // "&s" borrows the text from parameters instead of copying it, so key must not be kept
          // after the callback.
          g_variant_get(parameters, "(u&s)", &id, &key);
          service->onActionInvoked(id, key);
        } else if (name == "NotificationClosed" &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
          guint32 id = 0;
          guint32 reason = 0;
          g_variant_get(parameters, "(uu)", &id, &reason);
          // A closed notification cannot be replaced; the next one is a new one.
          if (id == service->serverId_) service->serverId_ = 0;
        }
      },
      this, nullptr);
}

void NotificationService::onActionInvoked(std::uint32_t serverId, const std::string& actionKey) {
  // Other applications' notifications share the server; only ours carry our payload.
  if (serverId == 0 || serverId != serverId_) return;
  const std::string payload(kKillSwitchPayload);
  // The type only goes into the log; a click on the body and one on another action send the same
  // payload.
  const char* type =
      actionKey == kDefaultActionKey ? "selectedNotification" : "selectedNotificationAction";
  Log("Notifications: tapped payload=" + payload + " type=" + type);
  taps_.add(payload);
}

Future<void> NotificationService::show(std::string title, std::string body) {
  auto self = weak_from_this().lock();
  co_await init();
  try {
    co_await connect();
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of pairs, the key followed by its label, so these two calls together
    // describe one action.
    g_variant_builder_add(&actions, "s", kDefaultActionKey);
    g_variant_builder_add(&actions, "s", std::string(kDefaultActionName).c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Consumes both builders, so neither needs clearing. serverId_ goes in as the id to replace: 0
    // asks for a new notification. The result is a floating value that dbusCall() takes over.
    GVariant* args = g_variant_new("(susssasa{sv}i)", kAppName, serverId_, "", title.c_str(),
                                   body.c_str(), &actions, &hints, kServerDefaultExpiry);
    auto reply = co_await dbusCall(bus_.get(), kBusName, kObjectPath, kInterface, "Notify", args);
    // dbusCall() accepts any reply shape. If this one is not a single number, the earlier id
    // stays.
    if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(u)"))) {
      guint32 id = 0;
      g_variant_get(reply.get(), "(u)", &id);
      serverId_ = id;
    }
    Log("Notifications: shown \"" + title + "\" payload=" + std::string(kKillSwitchPayload));
  } catch (...) {
    Log("notification show failed: " + ErrorText(std::current_exception()));
  }
}

Future<bool> NotificationService::hasPermission() {
  // Awaited only so that setup has been started; the answer does not depend on how it went.
  co_await init();
  co_return true;
}

Future<bool> NotificationService::requestPermission() {
  co_await init();
  // The freedesktop service has no permission model: every application may post.
  const bool granted = true;
  if (granted) grants_.add(true);
  co_return granted;
}

Future<void> NotificationService::openSystemSettings() {
  co_await init();
  Log("T4R-114: no per-app notification settings page on Linux — nothing to open");
}

Future<std::optional<std::string>> NotificationService::takeLaunchPayload() {
  co_await init();
  Log(std::string("Notifications: no launch-details API on ") + kPlatform +
      " — a tap that starts the app cannot be routed (a tap while it runs still is)");
  // Empty in every case, so callers cannot learn from this whether a tap started the application.
  co_return std::nullopt;
}

}  // namespace kelbo::app
