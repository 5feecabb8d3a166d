/*
 * Wraps GIO's callback-style D-Bus functions as futures. Each function puts a Completer on the
 * heap, takes its future and passes the raw pointer to GIO as callback data; the callback takes
 * ownership back, completes it with the result or a DBusError, and frees it on return. GIO
 * delivers the callback through the main context, so the future completes only while a loop runs.
 */
#include "kelbo/core/services/dbus_call.h"

#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

using toolkit::Completer;
using toolkit::Future;
using toolkit::GErrorPtr;
using toolkit::GObjectPtr;

namespace {

// The fallback keeps a missing error object from being dereferenced.
std::string TextOf(GError* error) { return error ? error->message : "unknown D-Bus failure"; }

}  // namespace

Future<GObjectPtr<GDBusConnection>> dbusBus(GBusType bus) {
  auto done = std::make_unique<Completer<GObjectPtr<GDBusConnection>>>();
  auto future = done->future();
  g_bus_get(
      bus, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completer<GObjectPtr<GDBusConnection>>> done(
            static_cast<Completer<GObjectPtr<GDBusConnection>>*>(data));
        GError* raw = nullptr;
        GDBusConnection* connection = g_bus_get_finish(result, &raw);
        GErrorPtr error(raw);
        if (!connection) {
          done->completeError(DBusError(TextOf(error.get())));
          return;
        }
        // g_bus_get_finish hands over a reference of its own, so it is adopted.
        done->complete(GObjectPtr<GDBusConnection>::adopt(connection));
      },
      done.release());
  return future;
}

Future<std::shared_ptr<GVariant>> dbusCall(GDBusConnection* bus, std::string name, std::string path,
                                           std::string interface, std::string method,
                                           GVariant* parameters, int timeoutMs) {
  auto done = std::make_unique<Completer<std::shared_ptr<GVariant>>>();
  auto future = done->future();
  // No reply type is given, so a reply of any shape succeeds and callers must check it before
  // unpacking.
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completer<std::shared_ptr<GVariant>>> done(
            static_cast<Completer<std::shared_ptr<GVariant>>*>(data));
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        GErrorPtr error(raw);
        if (!reply) {
          done->completeError(DBusError(TextOf(error.get())));
          return;
        }
        // The last copy of the pointer releases the reply.
        done->complete(std::shared_ptr<GVariant>(reply, &g_variant_unref));
      },
      done.release());
  return future;
}

}  // namespace kelbo::app
