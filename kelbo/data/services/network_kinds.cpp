/*
 * Reads from NetworkManager over D-Bus which kinds of network are active and reports when that
 * list changes. current() fetches the active connections, asks each for its type and state, and
 * reduces them to a list without duplicates. Listening to changes() runs watch(), which subscribes
 * to the manager's PropertiesChanged signal and reads a base line; cancelling runs unwatch(),
 * which drops both. Each signal leads to refresh(), which reads the list again and passes it on
 * only if it differs from the last one.
 */
#include "kelbo/data/services/network_kinds.h"

#include "kelbo/core/services/dbus_call.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

using toolkit::Future;

namespace {

constexpr const char* kBusName = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// NM_ACTIVE_CONNECTION_STATE_ACTIVATED: a connection still being set up carries no traffic.
constexpr guint32 kActivated = 2;

std::shared_ptr<GVariant> Unboxed(const std::shared_ptr<GVariant>& reply) {
  // A Get reply is "(v)".
  GVariant* inner = nullptr;
  // "v" hands over a reference of its own, which the shared pointer's deleter releases.
  g_variant_get(reply.get(), "(v)", &inner);
  return std::shared_ptr<GVariant>(inner, &g_variant_unref);
}

// The strings are taken by value because the coroutine outlives the call that starts it; property
// is used again after the wait, for the error text.
Future<std::shared_ptr<GVariant>> GetProperty(GDBusConnection* bus, std::string path,
                                              std::string interface, std::string property) {
  auto reply = co_await dbusCall(bus, kBusName, std::move(path), kPropertiesInterface, "Get",
                                 g_variant_new("(ss)", interface.c_str(), property.c_str()));
  // Unboxed() relies on this type, so a reply of another shape has to become a DBusError first.
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(v)"))) {
    throw DBusError("NetworkManager answered " + property + " with an unexpected type");
  }
  co_return Unboxed(reply);
}

}  // namespace

std::string_view name(NetworkKind kind) {
  switch (kind) {
    case NetworkKind::wifi:
      return "wifi";
    case NetworkKind::ethernet:
      return "ethernet";
    case NetworkKind::mobile:
      return "mobile";
    case NetworkKind::vpn:
      return "vpn";
    case NetworkKind::bluetooth:
      return "bluetooth";
    case NetworkKind::satellite:
      return "satellite";
    case NetworkKind::other:
      return "other";
    case NetworkKind::none:
      return "none";
  }
  // Reached only by a value outside the enumeration.
  return "other";
}

// An empty list gives "[]"; wifi and vpn give "[wifi, vpn]".
std::string kindsText(const std::vector<NetworkKind>& kinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += ", ";
    out += name(kinds[i]);
  }
  return out + "]";
}

bool holds(const std::vector<NetworkKind>& kinds, NetworkKind kind) {
  for (auto k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// None means that the connection is not counted at all, which holds for loopback. A type not
// listed here, such as "bridge", still counts as other.
std::optional<NetworkKind> NetworkManagerKinds::kindOfConnectionType(std::string_view type) {
  if (type == "802-11-wireless" || type == "wifi") return NetworkKind::wifi;
  if (type == "802-3-ethernet" || type == "ethernet") return NetworkKind::ethernet;
  if (type == "gsm" || type == "cdma") return NetworkKind::mobile;
  // Our own tunnel device shows up as an externally managed tun or WireGuard link.
  if (type == "vpn" || type == "wireguard" || type == "tun") return NetworkKind::vpn;
  if (type == "bluetooth") return NetworkKind::bluetooth;
  if (type == "loopback") return std::nullopt;
  return NetworkKind::other;
}

NetworkManagerKinds::NetworkManagerKinds(GBusType bus) : busType_(bus) {
  changes_.setOnListen([this] { watch(); });
  changes_.setOnCancel([this] { unwatch(); });
}

NetworkManagerKinds::~NetworkManagerKinds() {
  // The hooks hold a bare this, so they are emptied first. unwatch() is then called directly to
  // give up the signal subscription, which holds a bare pointer too.
  changes_.setOnListen({});
  changes_.setOnCancel({});
  unwatch();
}

Future<GDBusConnection*> NetworkManagerKinds::connection() {
  if (!bus_) {
    auto bus = co_await dbusBus(busType_);
    // Another caller may have opened the bus during the wait. The first one is kept, so the raw
    // pointers already handed out stay valid.
    if (!bus_) bus_ = std::move(bus);
  }
  co_return bus_.get();
}

Future<std::vector<NetworkKind>> NetworkManagerKinds::current() {
  // Keeps the object, and with it the bus behind the raw pointer, alive across the waits below.
  // The object must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  GDBusConnection* bus = co_await connection();
  auto active = co_await GetProperty(bus, kManagerPath, kManagerInterface, "ActiveConnections");
  if (!g_variant_is_of_type(active.get(), G_VARIANT_TYPE("ao"))) {
    throw DBusError("NetworkManager answered ActiveConnections with an unexpected type");
  }
  // "&o" only lends a pointer into the reply, so each path is copied.
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, active.get());
  const char* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);

  std::vector<NetworkKind> kinds;
  for (const auto& p : paths) {
    std::shared_ptr<GVariant> type;
    std::shared_ptr<GVariant> state;
    try {
      type = co_await GetProperty(bus, p, kActiveInterface, "Type");
      state = co_await GetProperty(bus, p, kActiveInterface, "State");
    } catch (const DBusError&) {
      // The connection went away between the two reads: it is no longer active.
      continue;
    }
    // An odd answer skips this one connection, whereas a malformed list above fails the whole
    // call.
    if (!g_variant_is_of_type(type.get(), G_VARIANT_TYPE_STRING) ||
        !g_variant_is_of_type(state.get(), G_VARIANT_TYPE_UINT32)) {
      continue;
    }
    if (g_variant_get_uint32(state.get()) != kActivated) continue;
    auto kind = kindOfConnectionType(g_variant_get_string(type.get(), nullptr));
    // Kinds keep the order of their first appearance: wifi, vpn, wifi becomes [wifi, vpn].
    if (kind && !holds(kinds, *kind)) kinds.push_back(*kind);
  }
  // The result is never empty: with nothing but loopback activated it is [none].
  if (kinds.empty()) kinds.push_back(NetworkKind::none);
  co_return kinds;
}

toolkit::Stream<std::vector<NetworkKind>> NetworkManagerKinds::changes() {
  return changes_.stream();
}

void NetworkManagerKinds::watch() {
  if (watching_) return;
  // Set before the connection is awaited, so a second call returns above and unwatch() can call
  // off a start that is still waiting.
  watching_ = true;
  // The lambda takes its pointer as a parameter because parameters are kept in the coroutine's
  // frame, while captures would die with the temporary lambda at the first wait.
  [](std::weak_ptr<NetworkManagerKinds> weak) -> Future<void> {
    auto self = weak.lock();
    if (!self) co_return;
    try {
      GDBusConnection* bus = co_await self->connection();
      // Checked after the wait: listening may have ended meanwhile, or a watch that was stopped
      // and started again may already have subscribed.
      if (!self->watching_ || self->subscription_ != 0) co_return;
      // Any change of the manager's properties (its active connections, its state) may change
      // the list; an unchanged list is dropped in refresh().
      self->subscription_ = g_dbus_connection_signal_subscribe(
          bus, kBusName, nullptr, "PropertiesChanged", kManagerPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
             gpointer data) {
            auto* source = static_cast<NetworkManagerKinds*>(data);
            toolkit::unawaited(source->refresh(true));
          },
          self.get(), nullptr);
      // The list as it is now is the base line, not a change.
      co_await self->refresh(false);
    } catch (...) {
      // Without NetworkManager there are no changes to report.
    }
  }(weak_from_this())
                                                     .ignore();
}

// Works at any stage, even before a bus or subscription exists. Forgetting lastReported_ makes the
// next watch take a new base line and not compare with an old list.
void NetworkManagerKinds::unwatch() {
  watching_ = false;
  if (bus_ && subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  subscription_ = 0;
  lastReported_.reset();
}

Future<void> NetworkManagerKinds::refresh(bool report) {
  auto self = weak_from_this().lock();
  if (!self) co_return;
  // Numbers the reads so that replies cannot overtake each other: if read 2 starts while read 1 is
  // waiting, read 1 finds the counter at 2 and drops its answer.
  const std::uint64_t generation = ++refreshGeneration_;
  std::vector<NetworkKind> kinds;
  try {
    kinds = co_await current();
  } catch (...) {
    // A failed read reports nothing and keeps the last list, so an error does not look like a lost
    // network.
    co_return;
  }
  // A later read has started: its answer is the newer one.
  if (!watching_ || generation != refreshGeneration_) co_return;
  if (lastReported_ && *lastReported_ == kinds) co_return;
  const bool first = !lastReported_;
  lastReported_ = kinds;
  // A first list is held back only when it was read as the base line. If a signal starts its own
  // read before the base line is in, that read replaces it and its list is reported.
  if (report || !first) changes_.add(kinds);
}

}  // namespace kelbo::app
