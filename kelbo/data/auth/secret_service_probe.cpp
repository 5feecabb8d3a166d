/*
 * Finds out whether the default keyring can be used by opening a private session-bus connection,
 * resolving the default alias to a collection and reading that collection's Locked property.
 * Callbacks of GDBus complete futures, and the coroutines await these one after the other. Errors
 * travel as BusFailure up to probeSecretService, which logs them and answers false. The callbacks
 * and the timer are dispatched by GLib, so its default main context has to be running, and on the
 * calling thread, because they share state without a lock.
 */
#include "kelbo/data/auth/secret_service_probe.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kelbo/data/auth/auth_text.h"
#include "kelbo/toolkit/gobject_ptr.h"

namespace kelbo::app {

namespace {

using auth_detail::log;
using auth_detail::safe;
using toolkit::GErrorPtr;
using toolkit::GObjectPtr;

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";

// A failure of a D-Bus step: an error reply of the peer (with its name) or anything else.
struct BusFailure : std::runtime_error {
  BusFailure(std::string message, std::optional<std::string> remoteName)
      : std::runtime_error(message), remoteName(std::move(remoteName)) {}
  // Set only when the peer itself replied with an error. A time-out, a cancelled connection or a
  // missing bus leaves it empty, and the final log message depends on this.
  std::optional<std::string> remoteName;
};

// Only reads the error, which stays with the caller to free. A null error gives the text "unknown
// error" and no remote name.
BusFailure failureOf(GError* error) {
  const std::string message = error ? error->message : "unknown error";
  if (error && g_dbus_error_is_remote_error(error)) {
    char* name = g_dbus_error_get_remote_error(error);
    std::string remote = name ? name : "";
    g_free(name);
    return BusFailure(message, remote);
  }
  return BusFailure(message, std::nullopt);
}

// The connection step has no time-out of its own in GDBus: a timer cancels it.
struct ConnectOp {
  toolkit::Completer<GObjectPtr<GDBusConnection>> done;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  // 0 means that no timer is pending, as GLib does not hand out 0 as a source id.
  guint timer = 0;
};

toolkit::Future<GObjectPtr<GDBusConnection>> openSessionBus(std::chrono::milliseconds timeout) {
  GError* raw = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!address) {
    GErrorPtr error(raw);
    return toolkit::Future<GObjectPtr<GDBusConnection>>::fromError(
        std::make_exception_ptr(failureOf(error.get())));
  }
  // Owned by the connect callback, which always runs (cancelled by the timer at the latest).
  auto owned = std::make_unique<ConnectOp>();
  auto* op = owned.get();
  // Taken before ownership passes to the callback, which frees op and the completer in it.
  auto future = op->done.future();
  op->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()),
      [](gpointer data) -> gboolean {
        auto* op = static_cast<ConnectOp*>(data);
        // Returning G_SOURCE_REMOVE destroys this timer. If the id were kept, the connect callback
        // would try to remove a source that no longer exists.
        op->timer = 0;
        // Cancelling does not free op. It makes the connect step finish with an error, and the
        // connect callback cleans up as it does for any other failure.
        g_cancellable_cancel(op->cancellable.get());
        return G_SOURCE_REMOVE;
      },
      op, nullptr);
  // The message-bus flag makes GDBus register with the bus by its Hello call. An address alone
  // would give a bare peer link, over which the bus routes no calls to named services.
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, op->cancellable.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ConnectOp> op(static_cast<ConnectOp*>(data));
        // The timer holds a plain pointer to op, so it has to go before op is freed at the end of
        // this callback.
        if (op->timer != 0) g_source_remove(op->timer);
        GError* raw = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &raw);
        if (!connection) {
          GErrorPtr error(raw);
          op->done.completeError(failureOf(error.get()));
          return;
        }
        op->done.complete(GObjectPtr<GDBusConnection>::adopt(connection));
      },
      owned.release());
  g_free(address);
  return future;
}

// Wraps one method call as a future. A floating args is consumed by GDBus, and a reply that does
// not match replyType arrives as an error. On success the caller owns the raw GVariant and has to
// unref it, which askBus does by putting it straight into a VariantPtr.
toolkit::Future<GVariant*> call(GDBusConnection* connection, const char* path,
                                const char* interface, const char* method, GVariant* args,
                                const char* replyType, std::chrono::milliseconds timeout) {
  // Owned by the reply callback, which GDBus always runs.
  auto owned = std::make_unique<toolkit::Completer<GVariant*>>();
  auto future = owned->future();
  g_dbus_connection_call(
      connection, kBusName, path, interface, method, args, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<toolkit::Completer<GVariant*>> done(
            static_cast<toolkit::Completer<GVariant*>*>(data));
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        if (!reply) {
          GErrorPtr error(raw);
          done->completeError(failureOf(error.get()));
          return;
        }
        done->complete(reply);
      },
      owned.release());
  return future;
}

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Borrows the connection, so the caller has to keep it alive until the future completes.
toolkit::Future<bool> askBus(GDBusConnection* connection, std::chrono::milliseconds timeout) {
  VariantPtr alias(co_await call(connection, kServicePath, kServiceInterface, "ReadAlias",
                                 g_variant_new("(s)", "default"), "(o)", timeout));
  const char* path = nullptr;
  // With "&o" the path points into alias and is not to be freed.
  g_variant_get(alias.get(), "(&o)", &path);
  const std::string collection = path ? path : "/";
  // The Secret Service returns "/" when the alias points to no collection, so there is nothing
  // whose Locked property could be read.
  if (collection == "/") {
    log("T4R-114 session: no default keyring collection");
    co_return false;
  }
  VariantPtr locked(co_await call(connection, collection.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", kCollectionInterface, "Locked"),
                                  "(v)", timeout));
  // Unpacking "(v)" gives a new reference to the boxed value, separate from the reply, so it needs
  // an owner of its own.
  GVariant* inner = nullptr;
  g_variant_get(locked.get(), "(v)", &inner);
  VariantPtr value(inner);
  // g_variant_get_boolean returns false for a value of another type, which would read as "not
  // locked". The type is checked first so that an odd reply becomes a failure.
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
    throw BusFailure("the Locked property is not a boolean", std::nullopt);
  }
  if (g_variant_get_boolean(value.get())) {
    log("T4R-114 session: the keyring is LOCKED — not touching it. libsecret would raise an "
        "unlock prompt and block the whole UI thread until it is answered.");
    co_return false;
  }
  co_return true;
}

}  // namespace

toolkit::Future<bool> probeSecretService(std::chrono::milliseconds timeout) {
  // Declared outside the try block so that it can still be closed when askBus throws.
  GObjectPtr<GDBusConnection> connection;
  bool usable = false;
  std::optional<BusFailure> failure;
  std::string other;
  try {
    connection = co_await openSessionBus(timeout);
    usable = co_await askBus(connection.get(), timeout);
  } catch (const BusFailure& e) {
    failure = e;
  } catch (const std::exception& e) {
    other = e.what();
  }
  // A remote name means that something answered, if only the bus to say that no such service
  // exists. Without one, the failure arose on this side, as when a step times out.
  if (failure && failure->remoteName) {
    log(fmt::format(
        "T4R-114 session: keyring not usable ({}) — locked or not exported; using the file "
        "fallback instead of risking a prompt that would freeze the UI thread",
        safe(*failure->remoteName)));
  } else if (failure || !other.empty()) {
    log(fmt::format("T4R-114 session: secret service did not answer ({})",
                    safe(failure ? failure->what() : other)));
  }
  if (connection) {
    // Our own connection: closing it leaves the process's shared one alone.
    g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
  }
  co_return usable;
}

}  // namespace kelbo::app
